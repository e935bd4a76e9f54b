// The main dispatch queue. It has no worker of its own: the thread that runs
// the main run loop serves it (the main thread in CFRunLoopRun,
// CFRunLoopRunInMode or dispatch_main). A process whose main thread never runs
// the run loop, such as a Node.js host, has it served by a dedicated thread
// instead: the OSTREL_PLATFORM_MAIN_QUEUE setting ("thread") or the test hook
// serveMainQueueOnDedicatedThread. Whoever serves it, one block runs at a
// time, in submission order.
//
// Threads: run and serveUntil serve on the calling thread; stop, wakeUp and
// setDedicatedThread may be called from any thread.
#pragma once

#include "Queue.hpp"

#include <CoreFoundation/CFRunLoop.h>

#include <chrono>
#include <optional>

namespace ostrel::platform::dispatch {

class MainQueue final : public Queue {
public:
    static MainQueue& shared();

    struct RunOptions {
        std::optional<std::chrono::steady_clock::time_point> deadline; // none: no time limit
        bool onlyWaiting = false;    // serve only the blocks waiting when the run starts
        bool returnAfterOne = false; // return after one block
        bool honourStop = true;      // dispatch_main ignores CFRunLoopStop
    };
    // Serves blocks on the calling thread until the options or a stop end the run.
    CFRunLoopRunResult run(const RunOptions& options);
    // Serves blocks on the calling thread until `done` has been signalled.
    void serveUntil(Completion& done);
    // Ends the current run, or the next one when none is going on.
    void stop();
    void wakeUp();

    // Whether the calling thread is the one that drains the queue when it
    // waits for a block on it (the main thread, unless a dedicated thread serves).
    bool servedByCallingThread();
    bool servedByDedicatedThread();
    // Switching the dedicated thread off waits until it has finished its block.
    void setDedicatedThread(bool on);

protected:
    bool workArrivedLocked() override;
    // Only the thread that serves the main queue runs it.
    bool claimLocked() override { return false; }

private:
    MainQueue();
    bool takeLocked(WorkItem& item);
    void runTaken(std::unique_lock<std::mutex>& lock, WorkItem item);
    void serveOnDedicatedThread();
    // At exit: lets the block in progress finish and starts no other, so
    // nothing runs while the process's static objects are destroyed.
    void quiesce();

    bool stopRequested_ = false;
    bool dedicated_ = false;
    bool dedicatedThreadRunning_ = false;
    bool exitHandlerRegistered_ = false;
    bool exiting_ = false;
};

} // namespace ostrel::platform::dispatch
