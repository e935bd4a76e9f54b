#include "WorkerPool.hpp"

#include "Queue.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace ostrel::platform::dispatch {
namespace {
constexpr auto idleLifetime = std::chrono::seconds(10);
} // namespace

WorkerPool& WorkerPool::shared() {
    static WorkerPool* instance = new WorkerPool; // workers may still run while static destructors do
    return *instance;
}

void WorkerPool::schedule(Queue* queue) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(queue);
        // Every idle worker takes one queue; a queue no idle worker will take gets a new one.
        wake = static_cast<std::size_t>(idle_) >= ready_.size();
    }
    // Notified after the unlock, so the woken worker does not block on the lock at once.
    if (wake)
        workArrived_.notify_one();
    else
        std::thread([this] {
            pthread_setname_np(pthread_self(), "dispatch.worker");
            work();
        }).detach();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (ready_.empty()) {
            ++idle_;
            const bool woken = workArrived_.wait_for(lock, idleLifetime, [this] { return !ready_.empty(); });
            --idle_;
            if (!woken)
                return;
        }
        Queue* queue = ready_.front();
        ready_.pop_front();
        lock.unlock();
        queue->drain();
        lock.lock();
    }
}

} // namespace ostrel::platform::dispatch
