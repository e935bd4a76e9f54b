// Services that the platform's framework libraries share with one another:
// the simulated world, injected faults and the platform clock. Not visible to
// deliverables or tests (tests use OstrelPlatform/Testing.hpp).
#pragma once

#include <OstrelPlatform/Testing.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace ostrel::platform {

using testing::World;

// The current world. Loaded on first use from the OSTREL_PLATFORM_WORLD
// setting when it is set, else the default world.
World world();

// The status injected for this call (and selector), or 0 to run it normally.
// Cheap when no fault is injected.
std::int32_t injectedStatus(std::string_view call, std::string_view selector = {});

// Registers work to run when a test replaces the world or resets the
// platform: each framework library drops its simulated state there.
void onWorldReset(std::function<void()> handler);

// ---- Clock ----------------------------------------------------------------
std::uint64_t hostTimeNanoseconds();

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

namespace ostrel::platform {

// ---- System log -----------------------------------------------------------
// The stand-in for the platform's unified system log: what a framework or a
// kit running inside a process would hand to os_log. Kept in memory (the last
// messages, for tests) and appended to the file named by the
// OSTREL_PLATFORM_SYSTEM_LOG setting when that is set; never written to
// standard output or standard error. Not real-time safe (locks, allocates).
void writeSystemLog(std::string_view subsystem, std::string_view message);

} // namespace ostrel::platform

namespace ostrel::platform {

// Appends one line naming a device event (a stream started, an output unit
// disposed ...) to the file that the OSTREL_PLATFORM_TRACE setting names, at
// once and unbuffered, so a parent process can see what a child released
// and in which order. Does nothing without the setting.
void traceEvent(std::string_view event);

} // namespace ostrel::platform
