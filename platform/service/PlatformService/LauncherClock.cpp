/*
 * Provides the launcher's timers in real time, each an asio steady timer on the loop it is given.
 */
#include "LauncherClock.hpp"

#include <asio/steady_timer.hpp>

namespace ostrel::platform::service {
namespace {

class SteadyTimer final : public LauncherTimer {
public:
    explicit SteadyTimer(asio::io_context& loop) : timer_(loop) {}

    void wait(std::chrono::milliseconds delay, std::function<void()> handler) override {
        // Setting the expiry cancels a wait still pending.
        timer_.expires_after(delay);
        // A cancelled or replaced wait completes with an error and skips the handler, but one that
        // had already expired and was queued still runs it.
        timer_.async_wait([handler = std::move(handler)](const std::error_code& error) {
            if (!error)
                handler();
        });
    }
    void cancel() override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

class SteadyClock final : public LauncherClock {
public:
    std::unique_ptr<LauncherTimer> timer(asio::io_context& loop) override {
        return std::make_unique<SteadyTimer>(loop);
    }
};

} // namespace

LauncherClock& steadyLauncherClock() {
    // Holds no state, so one instance serves every loop.
    static SteadyClock clock;
    return clock;
}

} // namespace ostrel::platform::service
