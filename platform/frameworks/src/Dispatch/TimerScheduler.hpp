// When timer sources fire. Deadlines are host-clock nanoseconds.
//
// With the real clock a thread of the scheduler fires each timer when its
// deadline passes. When that timer is the only one armed and its queue is
// idle, the thread runs the queue itself, so a tick costs one wake-up instead
// of two (the timer thread's and a worker's); handlers stay serialised, since
// the thread is the queue's one runner meanwhile. While it runs the queue,
// arming a timer hands the clock to another thread (a spare one or a new
// one), so no timer waits for a handler of another queue.
//
// With the virtual clock the scheduler serves advanceClock as a
// VirtualTimeScheduler: each due timer fires at its own deadline and its
// handler has returned before the clock moves on.
//
// Threads: every member may be called from any thread.
#pragma once

#include "Source.hpp"

#include <OstrelPlatform/Clock.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel::platform::dispatch {

class TimerScheduler final : public VirtualTimeScheduler {
public:
    static TimerScheduler& shared();

    // dispatch_source_set_timer: replaces the source's schedule.
    void configure(SourceCore& core, dispatch_time_t start, std::uint64_t interval);
    // The source's first resume: its schedule starts counting.
    void activate(SourceCore& core);
    void remove(SourceCore& core);

    std::uint64_t nextDeadline() override;
    void fireDue(std::uint64_t now) override;

private:
    struct Entry {
        std::shared_ptr<SourceCore> core;
        std::uint64_t deadline = DISPATCH_TIME_FOREVER;
        std::uint64_t interval = 0; // 0: fires once
        bool active = false;
        std::uint64_t order = 0; // among equal deadlines, the earlier configured fires first
    };
    struct Fire {
        std::shared_ptr<SourceCore> core;
        unsigned long count;
    };

    TimerScheduler();
    // The source's entry, made (inactive, never due) when it has none.
    Entry& entryLocked(SourceCore& core);
    // The earliest active timer due at `now`, moved on to its next deadline.
    std::optional<Fire> takeDueLocked(std::uint64_t now);
    std::uint64_t earliestLocked() const;
    // Timers already due when armed fire at once, as on the platform; with
    // the virtual clock the caller waits for the handler unless it runs on
    // the timer's own queue.
    void fireAlreadyDue();
    void awaitHandler(SourceCore& core, unsigned long count);
    void serveRealClock();
    // Delivers a fire of the real clock; false when this thread is to end.
    bool deliverOnRealClock(std::unique_lock<std::mutex>& lock, Fire fire);
    bool otherTimerArmedLocked(const SourceCore& fired) const;
    // A timer was armed: makes sure a thread waits for the deadlines.
    void ensureServedLocked();
    void startServingThread();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::uint64_t nextOrder_ = 0;
    bool served_ = false;  // a thread waits for the real clock's deadlines
    int spareThreads_ = 0; // threads that ran a queue and wait to serve again
    int sparesCalled_ = 0; // spares told to serve, not yet awake
    std::condition_variable spareCalled_;
};

} // namespace ostrel::platform::dispatch
