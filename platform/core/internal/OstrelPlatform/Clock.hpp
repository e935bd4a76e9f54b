// The platform clock, which host time and Dispatch timers read: the machine's
// monotonic clock, or a virtual clock that moves only when a test advances it.
#pragma once

#include <cstdint>
#include <functional>

namespace ostrel::platform {

// Any thread.
std::uint64_t hostTimeNanoseconds();
bool clockIsVirtual();

// Something that fires work at virtual deadlines (Dispatch's timers). While
// the clock is virtual, advancing it asks every scheduler for its earliest
// deadline, sets the clock to the earliest one due and lets that scheduler
// fire it, until nothing is due before the target.
class VirtualTimeScheduler {
public:
    virtual ~VirtualTimeScheduler() = default;
    // Earliest pending deadline in host nanoseconds, or UINT64_MAX.
    virtual std::uint64_t nextDeadline() = 0;
    // Fires everything due at `now` and returns once its handlers have run.
    virtual void fireDue(std::uint64_t now) = 0;
};
void addVirtualTimeScheduler(VirtualTimeScheduler* scheduler);
void removeVirtualTimeScheduler(VirtualTimeScheduler* scheduler);
// Called when the virtual clock has moved, for waiters that poll the clock.
void onClockAdvanced(std::function<void(std::uint64_t now)> handler);

} // namespace ostrel::platform
