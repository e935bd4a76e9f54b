// A serial dispatch queue: blocks run one at a time, in the order they were
// submitted, on a thread of the worker pool (the main queue: on the thread
// that serves the main run loop, see MainQueue).
//
// Threads: enqueue, enqueueToRun, suspend and resume may be called from any
// thread; drain only by the thread that became the queue's runner.
#pragma once

#include "DispatchObject.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel::platform::dispatch {

class Queue : public DispatchObject, public dispatch_queue_s {
public:
    Queue(const char* label, qos_class_t qos, int relativePriority, bool immortal = false);
    ~Queue() override;

    const char* label() const { return label_.c_str(); }
    qos_class_t qos() const { return qos_; }
    int relativePriority() const { return relativePriority_; }

    // Adds the item at the end. The queue keeps itself alive until the item
    // has run, also when its owner releases it meanwhile.
    void enqueue(WorkItem item);
    // The same, for a thread that can run the queue itself instead of waking
    // a worker: true when the queue was idle and the calling thread is now
    // its runner, which must call drain().
    bool enqueueToRun(WorkItem item);
    void suspend() override;
    void resume() override;
    bool suspended();

    // The queue whose block the calling thread is running, or null.
    static Queue* current();

    // For tests: the live queue created last with `label`, with a reference
    // for the caller; null when there is none.
    static Queue* retainNewestLabelled(std::string_view label);
    // Whether blocks wait behind the one in progress.
    bool hasWaitingItems();

    // Called by a worker of the pool: runs items until none is runnable.
    void drain();

protected:
    // Runs one taken item on the calling thread as this queue, then drops the
    // item's reference to the queue.
    void runItem(WorkItem item);
    // Called with mutex_ held when an item may have become runnable. True
    // when a worker of the pool must be handed the queue (after the unlock).
    virtual bool workArrivedLocked();
    // Called with mutex_ held: makes the calling thread the queue's runner if
    // the queue has runnable items and no runner yet.
    virtual bool claimLocked();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WorkItem> items_;
    // A thread is running this queue's items (pool queue: the queue is
    // scheduled on the pool or being drained).
    bool draining_ = false;
    int suspendCount_ = 0;

private:
    const std::string label_;
    const qos_class_t qos_;
    const int relativePriority_;
};

inline Queue* queueFor(dispatch_queue_t handle) {
    return static_cast<Queue*>(handle);
}

} // namespace ostrel::platform::dispatch
