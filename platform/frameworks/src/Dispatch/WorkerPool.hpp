// The threads that run serial queues. A queue with runnable work is handed
// to an idle worker, or to a new one when none is idle, so a worker blocked
// in dispatch_sync never holds up other queues. Workers idle for a while end.
//
// Threads: schedule may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ostrel::platform::dispatch {

class Queue;

class WorkerPool {
public:
    static WorkerPool& shared();
    // The queue has been retained for the worker, which releases it.
    void schedule(Queue* queue);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable workArrived_;
    std::deque<Queue*> ready_;
    int idle_ = 0;
};

} // namespace ostrel::platform::dispatch
