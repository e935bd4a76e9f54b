// One activated extension's process, kept running by the service: launched
// as a child of the service (ended by the kernel if the service dies), and
// launched again when it ends without being asked to, after a delay that
// doubles from 100 ms to 10 s with each crash in a row. After three crashes
// in a row it counts as crashed until a launch stays up for 10 s, so a
// crash loop costs the machine one short launch every 10 s at most. Those
// times pass on the launcher clock it is given (the loop's steady clock
// unless a test gives its own).
//
// Threads: the service's loop thread only (stopNow also from the thread
// that stops the service, once the loop no longer runs).
#pragma once

#include "LauncherClock.hpp"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::platform::service {

struct ExtensionProcessEvents {
    // `delay` is how long the launch waited after the previous process ended.
    std::function<void(int pid, unsigned launch, std::chrono::milliseconds delay)> launched;
    // `status` is the exit status, or -signal; `expected` when stop() asked for it.
    std::function<void(int pid, int status, bool expected)> ended;
    std::function<void()> crashedChanged;
};

class ExtensionProcess : public std::enable_shared_from_this<ExtensionProcess> {
public:
    static constexpr std::chrono::milliseconds firstRestartDelay{100};
    static constexpr std::chrono::milliseconds longestRestartDelay{10'000};
    static constexpr std::chrono::milliseconds stableUptime{10'000};
    static constexpr unsigned crashesBeforeCrashed = 3;

    ExtensionProcess(asio::io_context& loop, std::filesystem::path executable,
                     std::vector<std::string> environment, std::filesystem::path output,
                     ExtensionProcessEvents events, LauncherClock& clock = steadyLauncherClock());
    ~ExtensionProcess();
    ExtensionProcess(const ExtensionProcess&) = delete;
    ExtensionProcess& operator=(const ExtensionProcess&) = delete;

    void start();
    // Ends the process (SIGTERM, SIGKILL after 5 s) and calls `done` once it
    // has exited and been reaped; nothing is launched again.
    void stop(std::function<void()> done);
    // The same, waiting here, for the service's own end; a stop() still
    // waiting is dropped without calling its `done`.
    void stopNow();

    int pid() const { return pid_; }
    bool crashed() const { return crashes_ >= crashesBeforeCrashed; }
    unsigned launches() const { return launches_; }

private:
    void launch(std::chrono::milliseconds delay);
    void watch();
    void reaped(int status);
    void scheduleRestart();

    asio::io_context& loop_;
    const std::filesystem::path executable_;
    const std::vector<std::string> environment_;
    const std::filesystem::path output_;
    ExtensionProcessEvents events_;
    asio::posix::stream_descriptor exit_;
    const std::unique_ptr<LauncherTimer> restart_;
    const std::unique_ptr<LauncherTimer> stable_;
    const std::unique_ptr<LauncherTimer> kill_;
    int pid_ = 0;
    unsigned launches_ = 0;
    unsigned crashes_ = 0;
    bool stopping_ = false;
    std::function<void()> stopped_;
};

} // namespace ostrel::platform::service
