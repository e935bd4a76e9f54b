/*
 * Supplies host time from either CLOCK_MONOTONIC or a stored virtual value, chosen by one atomic
 * flag on every read. The readers take no lock. A mutex guards the registered schedulers and
 * advance handlers, and a second one is held through a whole advance. Moving virtual time
 * repeatedly picks the earliest deadline, sets the clock to it, tells the handlers and then fires
 * that scheduler, before settling on the target.
 */
#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

namespace ostrel::platform {
namespace {

// Acquire/release on the mode flag: a reader that sees "virtual" also sees
// the virtual time stored before it was switched on.
std::atomic<bool> isVirtual{false};
std::atomic<std::uint64_t> virtualNow{0};

// When both mutexes are needed, advancing is taken first. The list holds bare pointers it does not
// own, so a scheduler has to be removed before it is destroyed.
struct Schedulers {
    std::mutex mutex;
    std::vector<VirtualTimeScheduler*> list;
    std::vector<std::function<void(std::uint64_t)>> advanceHandlers;
    // Serialises advances so deadlines fire in order even with two advancing threads.
    std::mutex advancing;
};

Schedulers& schedulers() {
    static Schedulers* instance = new Schedulers;
    return *instance;
}

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Handlers run on a copy, outside the lock, so one may register another; the new one is first
// called at the next move.
void notifyAdvanced(std::uint64_t now) {
    std::vector<std::function<void(std::uint64_t)>> handlers;
    {
        std::lock_guard lock(schedulers().mutex);
        handlers = schedulers().advanceHandlers;
    }
    for (auto& handler : handlers)
        handler(now);
}

} // namespace

std::uint64_t hostTimeNanoseconds() {
    if (isVirtual.load(std::memory_order_acquire))
        return virtualNow.load(std::memory_order_acquire);
    return monotonicNanoseconds();
}

bool clockIsVirtual() {
    return isVirtual.load(std::memory_order_acquire);
}

void addVirtualTimeScheduler(VirtualTimeScheduler* scheduler) {
    std::lock_guard lock(schedulers().mutex);
    schedulers().list.push_back(scheduler);
}

// Erases every entry for this pointer; one that was never added is ignored.
void removeVirtualTimeScheduler(VirtualTimeScheduler* scheduler) {
    std::lock_guard lock(schedulers().mutex);
    auto& list = schedulers().list;
    list.erase(std::remove(list.begin(), list.end(), scheduler), list.end());
}

void onClockAdvanced(std::function<void(std::uint64_t now)> handler) {
    std::lock_guard lock(schedulers().mutex);
    schedulers().advanceHandlers.push_back(std::move(handler));
}

namespace testing {

void useVirtualClock(std::uint64_t startNanoseconds) {
    virtualNow.store(startNanoseconds, std::memory_order_release);
    isVirtual.store(true, std::memory_order_release);
}

void useRealClock() {
    isVirtual.store(false, std::memory_order_release);
}

// The platform:: qualifier matters: an unqualified call would find this function again and
// recurse.
bool clockIsVirtual() {
    return platform::clockIsVirtual();
}

std::uint64_t hostTimeNanoseconds() {
    return platform::hostTimeNanoseconds();
}

// At 100 with deadlines 120 and 160, advancing by 50 fires the first at 120 and ends at 150,
// leaving the second pending. Deadlines are asked for again after each firing, so work that sets a
// new timer for 140 sees it fire in the same advance. Fired work must not call this function on
// the advancing thread, which already holds the mutex.
void advanceClock(std::uint64_t nanoseconds) {
    std::lock_guard advancing(schedulers().advancing);
    const std::uint64_t target = virtualNow.load(std::memory_order_acquire) + nanoseconds;
    for (;;) {
        VirtualTimeScheduler* earliest = nullptr;
        std::uint64_t deadline = UINT64_MAX;
        {
            std::lock_guard lock(schedulers().mutex);
            for (auto* scheduler : schedulers().list) {
                // Runs under the registry mutex, so nextDeadline must not add or remove
                // schedulers. With the strict comparison UINT64_MAX is never chosen, and on a tie
                // the scheduler added first goes first.
                const std::uint64_t next = scheduler->nextDeadline();
                if (next < deadline) {
                    deadline = next;
                    earliest = scheduler;
                }
            }
        }
        if (earliest == nullptr || deadline > target)
            break;
        // A deadline already in the past fires at the current time.
        const std::uint64_t now = std::max(deadline, virtualNow.load(std::memory_order_acquire));
        virtualNow.store(now, std::memory_order_release);
        notifyAdvanced(now);
        // Called without the registry mutex, so handlers may register or remove schedulers. It
        // must use up the deadline, or the loop would pick it again without end.
        earliest->fireDue(now);
    }
    virtualNow.store(target, std::memory_order_release);
    notifyAdvanced(target);
}

} // namespace testing
} // namespace ostrel::platform
