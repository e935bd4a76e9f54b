// When timer sources fire. Deadlines are host-clock nanoseconds. With the real
// clock a thread of the scheduler fires each timer when its deadline passes;
// with the virtual clock the scheduler serves advanceClock as a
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
    Entry* findLocked(const SourceCore& core);
    // The earliest active timer due at `now`, moved on to its next deadline.
    std::optional<Fire> takeDueLocked(std::uint64_t now);
    std::uint64_t earliestLocked() const;
    // Timers already due when armed fire at once, as on the platform; with
    // the virtual clock the caller waits for the handler unless it runs on
    // the timer's own queue.
    void fireAlreadyDue();
    void awaitHandler(SourceCore& core, unsigned long count);
    void serveRealClock();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::uint64_t nextOrder_ = 0;
};

} // namespace ostrel::platform::dispatch
