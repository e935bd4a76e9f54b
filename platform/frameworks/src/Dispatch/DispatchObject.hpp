// What every Dispatch object of the stand-in shares: the platform's reference
// count with a live-object count of its own (tests read it through
// liveDispatchObjectCount), the context pointer and suspension.
//
// Dispatch objects are not CoreFoundation types, and they are counted apart:
// a queue may outlive its last release by the moment its worker needs to
// finish, which must not disturb the exact CoreFoundation count.
#pragma once

#include <OstrelPlatform/CFRuntime.hpp>
#include <dispatch/dispatch.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ostrel::platform::dispatch {

class DispatchObject : public ReferenceCounted {
public:
    explicit DispatchObject(bool immortal = false);
    static long liveCount();

    void* context() const { return context_.load(std::memory_order_acquire); }
    // Release/acquire: a handler that reads the context sees what the setter
    // wrote into it first.
    virtual void setContext(void* context) { context_.store(context, std::memory_order_release); }

    // Objects that cannot be suspended ignore these (attributes).
    virtual void suspend() {}
    virtual void resume() {}
    virtual void activate() {}

private:
    std::atomic<void*> context_{nullptr};
};

// The object behind a public handle; null for null.
DispatchObject* objectFor(dispatch_object_t handle);

// One unit of work: a block, or a function with its context.
struct WorkItem {
    dispatch_block_t block;
    dispatch_function_t function = nullptr;
    void* context = nullptr;

    void run() const {
        if (function != nullptr)
            function(context);
        else
            block();
    }
};

// A one-time signal that a piece of work has run.
class Completion {
public:
    void signal() {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
    }
    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// Ends the process for a misuse that would crash or hang on the platform
// (over-resume, waiting on one's own queue), naming it the way the platform does.
[[noreturn]] void clientBug(const char* what);

// Whether the calling thread is the process's main thread.
bool isMainThread();

} // namespace ostrel::platform::dispatch
