#include "TimerScheduler.hpp"

#include "MainQueue.hpp"

#include <OstrelPlatform/Clock.hpp>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ostrel::platform::dispatch {
namespace {
// While the clock is virtual the real-clock thread only looks now and then
// whether a test has switched back to the real clock.
constexpr auto virtualClockRecheck = std::chrono::milliseconds(50);
// A thread that ran a queue while another took over the clock waits this
// long to be called back before it ends.
constexpr auto spareLifetime = std::chrono::seconds(10);
} // namespace

TimerScheduler& TimerScheduler::shared() {
    static TimerScheduler* instance = new TimerScheduler; // its thread outlives static destructors
    return *instance;
}

TimerScheduler::TimerScheduler() {
    addVirtualTimeScheduler(this);
    served_ = true;
    startServingThread();
}

void TimerScheduler::startServingThread() {
    std::thread([this] {
        // Named so that tools (and the cost benchmark) can tell the timer thread apart.
        pthread_setname_np(pthread_self(), "dispatch.timers");
        serveRealClock();
    }).detach();
}

TimerScheduler::Entry& TimerScheduler::entryLocked(SourceCore& core) {
    auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.core.get() == &core; });
    if (found != entries_.end())
        return *found;
    return entries_.emplace_back(Entry{core.shared_from_this()});
}

void TimerScheduler::configure(SourceCore& core, dispatch_time_t start, std::uint64_t interval) {
    core.clearPending();
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock: a cancel removes the entry after marking the core.
        if (core.cancelled())
            return;
        Entry& entry = entryLocked(core);
        entry.active = core.activated();
        entry.deadline = start == DISPATCH_TIME_NOW ? hostTimeNanoseconds() : start;
        entry.interval = interval == DISPATCH_TIME_FOREVER ? 0 : interval;
        entry.order = nextOrder_++;
        ensureServedLocked();
        changed_.notify_all();
    }
    fireAlreadyDue();
}

void TimerScheduler::activate(SourceCore& core) {
    {
        std::lock_guard lock(mutex_);
        if (core.cancelled())
            return;
        entryLocked(core).active = true;
        ensureServedLocked();
        changed_.notify_all();
    }
    fireAlreadyDue();
}

void TimerScheduler::remove(SourceCore& core) {
    std::shared_ptr<SourceCore> removed; // dropped outside the lock: it may free the core
    std::lock_guard lock(mutex_);
    auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.core.get() == &core; });
    if (found == entries_.end())
        return;
    removed = std::move(found->core);
    entries_.erase(found);
}

std::uint64_t TimerScheduler::earliestLocked() const {
    std::uint64_t earliest = DISPATCH_TIME_FOREVER;
    for (const auto& entry : entries_) {
        if (entry.active)
            earliest = std::min(earliest, entry.deadline);
    }
    return earliest;
}

std::optional<TimerScheduler::Fire> TimerScheduler::takeDueLocked(std::uint64_t now) {
    auto due = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (!entry->active || entry->deadline == DISPATCH_TIME_FOREVER || entry->deadline > now)
            continue;
        if (due == entries_.end() || entry->deadline < due->deadline ||
            (entry->deadline == due->deadline && entry->order < due->order))
            due = entry;
    }
    if (due == entries_.end())
        return std::nullopt;
    Fire fire{due->core, 1};
    if (due->interval == 0) {
        // Fired for good: a new dispatch_source_set_timer schedules it again.
        entries_.erase(due);
    } else {
        // Deadlines missed meanwhile coalesce into this fire; the schedule
        // keeps its phase (start + n x interval).
        const std::uint64_t missed = (now - due->deadline) / due->interval;
        fire.count = static_cast<unsigned long>(missed + 1);
        const std::uint64_t step = (missed + 1) * due->interval;
        due->deadline =
            due->deadline > DISPATCH_TIME_FOREVER - 1 - step ? DISPATCH_TIME_FOREVER : due->deadline + step;
    }
    return fire;
}

void TimerScheduler::fireAlreadyDue() {
    if (!clockIsVirtual()) {
        return; // the real-clock thread was woken by the change
    }
    const std::uint64_t now = hostTimeNanoseconds();
    for (;;) {
        std::optional<Fire> fire;
        {
            std::lock_guard lock(mutex_);
            fire = takeDueLocked(now);
        }
        if (!fire)
            return;
        // Armed from its own queue: the handler follows the block in progress.
        // Armed elsewhere: it has run before the caller goes on, so a test
        // that advances the clock next sees it at the time it was due.
        if (Queue::current() == &fire->core->queue())
            fire->core->post(fire->count);
        else
            awaitHandler(*fire->core, fire->count);
    }
}

std::uint64_t TimerScheduler::nextDeadline() {
    std::lock_guard lock(mutex_);
    return earliestLocked();
}

void TimerScheduler::fireDue(std::uint64_t now) {
    for (;;) {
        std::optional<Fire> fire;
        {
            std::lock_guard lock(mutex_);
            fire = takeDueLocked(now);
        }
        if (!fire)
            return;
        awaitHandler(*fire->core, fire->count);
    }
}

void TimerScheduler::awaitHandler(SourceCore& core, unsigned long count) {
    Queue& queue = core.queue();
    // Waiting for a block of the queue the caller is running would wait forever.
    if (Queue::current() == &queue) {
        core.deliverInline(count);
        return;
    }
    std::shared_ptr<Completion> completion = core.post(count);
    if (!completion || queue.suspended())
        return;
    auto& main = MainQueue::shared();
    if (&queue == &main && main.servedByCallingThread())
        main.serveUntil(*completion);
    else
        completion->wait();
}

void TimerScheduler::serveRealClock() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (clockIsVirtual()) {
            changed_.wait_for(lock, virtualClockRecheck);
            continue;
        }
        const std::uint64_t now = hostTimeNanoseconds();
        if (std::optional<Fire> fire = takeDueLocked(now)) {
            if (!deliverOnRealClock(lock, std::move(*fire)))
                return;
            continue;
        }
        const std::uint64_t next = earliestLocked();
        if (next == DISPATCH_TIME_FOREVER)
            changed_.wait(lock);
        else
            changed_.wait_for(lock, std::chrono::nanoseconds(next - now));
    }
}

bool TimerScheduler::deliverOnRealClock(std::unique_lock<std::mutex>& lock, Fire fire) {
    if (otherTimerArmedLocked(*fire.core)) {
        // Other deadlines to watch: a worker runs the handler.
        lock.unlock();
        fire.core->post(fire.count);
        fire.core.reset(); // outside the lock: it may free the core
        lock.lock();
        return true;
    }
    served_ = false; // a timer armed meanwhile calls another thread to the clock
    lock.unlock();
    if (fire.core->postToRun(fire.count))
        fire.core->queue().drain();
    fire.core.reset();
    lock.lock();
    if (!served_) {
        served_ = true;
        return true;
    }
    // Another thread serves the clock now: wait to be called back, or end.
    ++spareThreads_;
    const bool called = spareCalled_.wait_for(lock, spareLifetime, [this] { return sparesCalled_ > 0; });
    --spareThreads_;
    if (!called)
        return false;
    --sparesCalled_;
    return true;
}

bool TimerScheduler::otherTimerArmedLocked(const SourceCore& fired) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.active && entry.deadline != DISPATCH_TIME_FOREVER && entry.core.get() != &fired;
    });
}

void TimerScheduler::ensureServedLocked() {
    if (served_)
        return;
    served_ = true;
    if (spareThreads_ > sparesCalled_) {
        ++sparesCalled_;
        spareCalled_.notify_one();
    } else {
        startServingThread();
    }
}

} // namespace ostrel::platform::dispatch
