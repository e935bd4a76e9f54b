// The object behind CMSimpleQueueRef, visible to the platform's other
// libraries so a queue that carries sample buffers between a client and a
// device can wake its consumer and release what is left in it.
#pragma once

#include <CoreMedia/CMSimpleQueue.h>
#include <OstrelPlatform/CFRuntime.hpp>

#include <functional>
#include <mutex>
#include <vector>

namespace ostrel::platform {

class SimpleQueueObject final : public CFObject {
public:
    explicit SimpleQueueObject(std::size_t capacity);
    ~SimpleQueueObject() override;

    OSStatus enqueue(const void* element);
    const void* dequeue();
    const void* head();
    std::size_t count();
    std::size_t capacity() const { return slots_.size(); }
    void reset();

    // Platform-side options, set before the queue is handed out.
    // Runs after every successful enqueue, on the enqueuing thread.
    std::function<void()> onEnqueue;
    // Makes the queue own its elements as CF objects: whatever is still in
    // it when it is freed is released, as when a transport closes.
    bool releasesElements = false;
    // Makes every enqueue fail with this status (0: enqueue normally).
    OSStatus refuseWith = 0;
    // Runs in the destructor, so an observer can forget the queue.
    std::function<void()> onDestroy;

private:
    std::mutex mutex_;
    std::vector<const void*> slots_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};

inline SimpleQueueObject* asSimpleQueue(CFTypeRef queue) {
    return cast<SimpleQueueObject>(queue, CFTypeKind::simpleQueue);
}

} // namespace ostrel::platform
