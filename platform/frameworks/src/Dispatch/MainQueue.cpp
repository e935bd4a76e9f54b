/*
 * Serves the main queue's blocks on whichever thread offers itself: a run loop call, a thread
 * waiting in serveUntil, or the dedicated thread. The three loops share one pattern: takeLocked
 * claims an item under mutex_, runTaken runs it unlocked, and with nothing to take the thread
 * sleeps on changed_. Because they all sleep on that one condition variable, a change to the state
 * they test must be followed by notify_all.
 */
#include "MainQueue.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace ostrel::platform::dispatch {
namespace {

// The platform setting for a host whose main thread never runs the run loop.
bool dedicatedThreadFromSetting() {
    const char* setting = std::getenv("OSTREL_PLATFORM_MAIN_QUEUE");
    if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "main-thread") == 0)
        return false;
    if (std::strcmp(setting, "thread") == 0)
        return true;
    // A broken setting is a broken setup: never run with another main queue than asked for.
    std::abort();
}

} // namespace

MainQueue& MainQueue::shared() {
    static MainQueue* instance = [] {
        auto* queue = new MainQueue; // immortal, as on the platform
        if (dedicatedThreadFromSetting())
            queue->setDedicatedThread(true);
        return queue;
    }();
    return *instance;
}

// Built immortal, so the Queue constructor leaves it out of the directory and retainNewestLabelled
// does not find it.
MainQueue::MainQueue() : Queue("com.apple.main-thread", QOS_CLASS_USER_INTERACTIVE, 0, true) {}

// Returning false keeps enqueue and resume from handing this queue to the worker pool; waking the
// serving thread takes the place of that.
bool MainQueue::workArrivedLocked() {
    changed_.notify_all();
    return false;
}

bool MainQueue::takeLocked(WorkItem& item) {
    // draining_ is still set while a block runs, so a run loop started from inside a block takes
    // nothing and order is kept.
    if (draining_ || suspendCount_ > 0 || items_.empty() || exiting_)
        return false;
    draining_ = true;
    item = std::move(items_.front());
    items_.pop_front();
    return true;
}

void MainQueue::runTaken(std::unique_lock<std::mutex>& lock, WorkItem item) {
    // Unlocked because the block may enqueue here or call stop, which lock mutex_ themselves.
    lock.unlock();
    runItem(std::move(item));
    lock.lock();
    draining_ = false;
    // Wakes quiesce, which waits for draining_ to clear, and other serving threads that were
    // refused an item meanwhile.
    changed_.notify_all();
}

CFRunLoopRunResult MainQueue::run(const RunOptions& options) {
    std::unique_lock lock(mutex_);
    // With three blocks waiting the budget is 3, so blocks they submit are left for a later run
    // instead of prolonging this one.
    std::size_t budget = options.onlyWaiting ? items_.size() : SIZE_MAX;
    for (;;) {
        if (options.honourStop && stopRequested_) {
            stopRequested_ = false;
            return kCFRunLoopRunStopped;
        }
        if (budget == 0)
            return kCFRunLoopRunTimedOut;
        WorkItem item;
        if (takeLocked(item)) {
            --budget;
            runTaken(lock, std::move(item));
            if (options.returnAfterOne)
                return kCFRunLoopRunHandledSource;
            continue;
        }
        if (options.onlyWaiting && items_.empty())
            return kCFRunLoopRunTimedOut;
        if (!options.deadline) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, *options.deadline) == std::cv_status::timeout) {
            // A stop or a block may have come in just as the wait timed out, so both are checked
            // once more before giving up.
            if (options.honourStop && stopRequested_) {
                stopRequested_ = false;
                return kCFRunLoopRunStopped;
            }
            if (!takeLocked(item))
                return kCFRunLoopRunTimedOut;
            runTaken(lock, std::move(item));
            return options.returnAfterOne ? kCFRunLoopRunHandledSource : kCFRunLoopRunTimedOut;
        }
    }
}

// Completion has its own condition variable, so signalling it does not end the wait below; a
// notify on changed_ must follow the signal, as wakeUp gives.
void MainQueue::serveUntil(Completion& done) {
    std::unique_lock lock(mutex_);
    while (!done.done()) {
        WorkItem item;
        if (takeLocked(item))
            runTaken(lock, std::move(item));
        else
            changed_.wait(lock);
    }
}

void MainQueue::stop() {
    std::lock_guard lock(mutex_);
    // Stays set until a run that honours stops clears it, so a stop sent early ends the next run
    // before its first block.
    stopRequested_ = true;
    changed_.notify_all();
}

void MainQueue::wakeUp() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

bool MainQueue::servedByDedicatedThread() {
    std::lock_guard lock(mutex_);
    return dedicated_;
}

bool MainQueue::servedByCallingThread() {
    return !servedByDedicatedThread() && isMainThread();
}

void MainQueue::setDedicatedThread(bool on) {
    std::unique_lock lock(mutex_);
    dedicated_ = on;
    changed_.notify_all();
    // The flag is set under the lock before the thread exists, so a second call cannot start
    // another one.
    if (on && !dedicatedThreadRunning_) {
        dedicatedThreadRunning_ = true;
        if (!exitHandlerRegistered_) {
            exitHandlerRegistered_ = true;
            std::atexit([] { shared().quiesce(); });
        }
        std::thread([this] { serveOnDedicatedThread(); }).detach();
    }
    // A block on this queue that switches the thread off would otherwise wait for its own thread
    // to end.
    if (!on && current() != this)
        changed_.wait(lock, [this] { return !dedicatedThreadRunning_; });
}

void MainQueue::serveOnDedicatedThread() {
    pthread_setname_np(pthread_self(), "main-queue");
    std::unique_lock lock(mutex_);
    while (dedicated_ && !exiting_) {
        WorkItem item;
        if (takeLocked(item))
            runTaken(lock, std::move(item));
        else
            changed_.wait(lock);
    }
    dedicatedThreadRunning_ = false;
    changed_.notify_all();
}

void MainQueue::quiesce() {
    std::unique_lock lock(mutex_);
    exiting_ = true;
    changed_.notify_all();
    // A block that calls exit() itself must not wait for itself.
    if (current() != this)
        changed_.wait(lock, [this] { return !draining_; });
}

} // namespace ostrel::platform::dispatch
