#include "Queue.hpp"

#include "WorkerPool.hpp"

#include <OstrelPlatform/RealTimeThread.hpp>

#include <vector>

namespace ostrel::platform::dispatch {
namespace {
thread_local Queue* currentQueue = nullptr;

// Every queue that can be freed, oldest first, so tests can find one by label.
std::mutex& directoryMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<Queue*>& directory() {
    static auto* queues = new std::vector<Queue*>;
    return *queues;
}
} // namespace

Queue::Queue(const char* label, qos_class_t qos, int relativePriority, bool immortal)
    : DispatchObject(immortal), label_(label != nullptr ? label : ""), qos_(qos),
      relativePriority_(relativePriority) {
    if (immortal)
        return;
    std::lock_guard lock(directoryMutex());
    directory().push_back(this);
}

Queue::~Queue() {
    std::lock_guard lock(directoryMutex());
    std::erase(directory(), this);
}

Queue* Queue::retainNewestLabelled(std::string_view label) {
    std::lock_guard lock(directoryMutex());
    const auto& queues = directory();
    for (auto queue = queues.rbegin(); queue != queues.rend(); ++queue) {
        // A queue whose last reference is gone is being freed: skip it.
        if ((*queue)->label_ == label && (*queue)->retainUnlessFreed())
            return *queue;
    }
    return nullptr;
}

bool Queue::hasWaitingItems() {
    std::lock_guard lock(mutex_);
    return !items_.empty();
}

Queue* Queue::current() {
    return currentQueue;
}

void Queue::enqueue(WorkItem item) {
    retain();
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        schedule = workArrivedLocked();
    }
    // Outside the lock, so the woken worker does not block on it at once.
    if (schedule)
        WorkerPool::shared().schedule(this);
}

bool Queue::enqueueToRun(WorkItem item) {
    retain();
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        if (claimLocked())
            return true;
        schedule = workArrivedLocked();
    }
    if (schedule)
        WorkerPool::shared().schedule(this);
    return false;
}

void Queue::suspend() {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
}

void Queue::resume() {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (suspendCount_ == 0)
            clientBug("Over-resume of an object");
        if (--suspendCount_ == 0)
            schedule = workArrivedLocked();
    }
    if (schedule)
        WorkerPool::shared().schedule(this);
}

bool Queue::suspended() {
    std::lock_guard lock(mutex_);
    return suspendCount_ > 0;
}

bool Queue::workArrivedLocked() {
    return claimLocked();
}

bool Queue::claimLocked() {
    if (draining_ || suspendCount_ > 0 || items_.empty())
        return false;
    draining_ = true;
    retain(); // held by the runner, so the last item's release cannot free the queue under drain()
    return true;
}

void Queue::drain() {
    // User-interactive work (a camera's frame clock) runs at real-time
    // priority while this thread serves the queue, as the platform's QoS
    // gives such queues precedence over ordinary work; the pooled thread
    // goes back to normal scheduling afterwards.
    // A thread that is real-time already keeps what it has.
    const bool elevated = qos_ == QOS_CLASS_USER_INTERACTIVE &&
                          (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER &&
                          requestRealTimeDelivery();
    for (;;) {
        WorkItem item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty() || suspendCount_ > 0) {
                draining_ = false;
                break;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        runItem(std::move(item));
    }
    if (elevated)
        endRealTimeDelivery();
    release();
}

void Queue::runItem(WorkItem item) {
    Queue* outer = currentQueue;
    currentQueue = this;
    item.run();
    currentQueue = outer;
    // What the block captured goes before the queue it kept alive.
    item = WorkItem{};
    release();
}

} // namespace ostrel::platform::dispatch
