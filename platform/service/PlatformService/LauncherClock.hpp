// The time an extension's launcher waits on: the delay before a process that
// crashed is launched again, the uptime after which its crashes are
// forgotten, the grace before SIGKILL. The service's clock is its loop's
// steady clock; a test gives a clock that moves only when the test advances
// it, so that a crash loop of minutes is followed without waiting through it.
//
// Threads: the service's loop thread only; handlers run on it.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel::platform::service {

class LauncherTimer {
public:
    virtual ~LauncherTimer() = default;
    // Calls `handler` once `delay` has passed, unless cancel(), another
    // wait or the timer's end comes first.
    virtual void wait(std::chrono::milliseconds delay, std::function<void()> handler) = 0;
    virtual void cancel() = 0;
};

class LauncherClock {
public:
    virtual ~LauncherClock() = default;
    // A timer whose handlers run on `loop`; the clock outlives it.
    virtual std::unique_ptr<LauncherTimer> timer(asio::io_context& loop) = 0;
};

// The steady clock of each loop, for the service.
LauncherClock& steadyLauncherClock();

} // namespace ostrel::platform::service
