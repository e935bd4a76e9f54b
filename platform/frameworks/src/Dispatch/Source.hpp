// Dispatch sources: timers and data sources. A SourceCore holds what the
// handlers need and is shared by the public source object, the timer
// scheduler and handler calls waiting on the queue, so a handler call that
// is already queued outlives a source released meanwhile (and then does
// nothing). dispatch_after uses a core without a public object.
//
// Threads: every member may be called from any thread; handlers run on the
// source's queue.
#pragma once

#include "Queue.hpp"

#include <memory>
#include <mutex>

namespace ostrel::platform::dispatch {

enum class SourceType { timer, dataAdd, dataOr };

class SourceCore : public std::enable_shared_from_this<SourceCore> {
public:
    // Retains the queue until the core is gone. Created inactive.
    SourceCore(SourceType type, Queue& queue);
    ~SourceCore();
    SourceCore(const SourceCore&) = delete;
    SourceCore& operator=(const SourceCore&) = delete;

    SourceType type() const { return type_; }
    Queue& queue() const { return queue_; }

    // `sourceContext`: a function handler receives the source's context at
    // each call instead of the item's own.
    void setEventHandler(WorkItem handler, bool sourceContext);
    void setCancelHandler(WorkItem handler, bool sourceContext);
    void setContext(void* context);

    void suspend();
    void resume();
    void activate();
    // runCancelHandler false: the public object went away without a cancel.
    void cancel(bool runCancelHandler);
    bool cancelled();
    bool activated();

    // Merges `value` (timer: a number of fires) into the data not yet
    // delivered and queues a handler call unless one is queued already.
    // Returns the completion of the handler call that will deliver it, or
    // null when none will run now (inactive, suspended, cancelled).
    std::shared_ptr<Completion> post(unsigned long value);
    // The same, for a thread that can run the queue itself: true when the
    // handler call was queued on an idle queue and the calling thread is now
    // the queue's runner (Queue::enqueueToRun), which must drain it.
    bool postToRun(unsigned long value);
    // The same, delivered at once on the calling thread, which is running a
    // block of the source's queue (a timer fired from inside that queue).
    void deliverInline(unsigned long value);
    // Fires not yet delivered are forgotten (a new timer was set).
    void clearPending();
    // The data of the handler call in progress.
    unsigned long currentData() const { return current_.load(std::memory_order_relaxed); }

private:
    struct Handler {
        WorkItem item;
        bool sourceContext = false;
    };
    bool activeLocked() const { return activated_ && suspendCount_ == 0 && !cancelled_; }
    void mergeLocked(unsigned long value);
    // Queues a handler call; `toRun` as in Queue::enqueueToRun.
    bool queueCallLocked(bool toRun);
    void call();
    void runHandler(const Handler& handler, unsigned long data);

    const SourceType type_;
    Queue& queue_;
    std::mutex mutex_;
    std::shared_ptr<const Handler> eventHandler_;
    std::shared_ptr<const Handler> cancelHandler_;
    void* context_ = nullptr;
    int suspendCount_ = 1;
    bool activated_ = false;
    bool cancelled_ = false;
    unsigned long pending_ = 0;
    std::shared_ptr<Completion> queuedCall_; // a handler call waits on the queue
    // Relaxed: written and read by the handler call on the queue's thread.
    std::atomic<unsigned long> current_{0};
};

class Source final : public DispatchObject, public dispatch_source_s {
public:
    explicit Source(std::shared_ptr<SourceCore> core);
    // Without a cancel, the last release stops the source silently.
    ~Source() override;
    // Timer sources created and not yet freed (tests read it).
    static long liveTimerCount();

    SourceCore& core() const { return *core_; }
    const std::shared_ptr<SourceCore>& sharedCore() const { return core_; }

    void setContext(void* context) override;
    void suspend() override { core_->suspend(); }
    void resume() override { core_->resume(); }
    void activate() override { core_->activate(); }

private:
    const std::shared_ptr<SourceCore> core_;
};

inline Source* sourceFor(dispatch_source_t handle) {
    return static_cast<Source*>(handle);
}

} // namespace ostrel::platform::dispatch
