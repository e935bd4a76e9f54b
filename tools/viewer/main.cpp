// OstrelViewer: opens "Ostrel Camera" as a conferencing application would and
// reports what it receives. See tools/README.md.
#include "Viewer.hpp"

#include <ProgramOptions.hpp>

#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

using ostrel::tools::Viewer;
using ostrel::tools::ViewerOptions;

// SIGINT and SIGTERM end the run; SIGUSR1 only ends the signal thread.
sigset_t handledSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

// -1 to go on, else the exit status.
int parse(int argc, char** argv, ViewerOptions& options) {
    ostrel::program::ProgramOptions program(
        "OstrelViewer",
        "Opens \"Ostrel Camera\" as a conferencing application would and reports what it receives.",
        "OSTREL_PLATFORM_ROOT=/tmp/ostrel-machine-1 OstrelViewer --seconds 10 --snapshots shots "
        "--snapshot-every 30");
    CLI::App& app = program.app();
    app.add_option("--seconds", options.seconds, "Run time in seconds; 0 runs until SIGINT or SIGTERM")
        ->check(ostrel::program::between(0, 86400));
    app.add_option("--wait", options.waitSeconds, "Seconds to wait for the device to appear")
        ->check(ostrel::program::between(0, 3600));
    auto* every = app.add_option("--snapshot-every", options.snapshotEvery, "Write every Nth frame as a PNG")
                      ->check(ostrel::program::atLeast(1));
    auto* folder = app.add_option("--snapshots", options.snapshotFolder, "Folder for the PNG snapshots");
    every->needs(folder);
    folder->needs(every);
    app.add_option("--frames-log", options.framesLogPath, "Write a JSON line per received sample buffer");
    app.add_option("--hold", options.hold, "Keep the last N frames and check they do not change");
    app.add_flag("--quiet", options.quiet, "No line per second, only the summary");
    app.add_option("--device", options.deviceName, "Name of the camera to open");
    if (const auto exitStatus = program.parse(argc, argv))
        return *exitStatus;
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    ViewerOptions options;
    if (const int status = parse(argc, argv, options); status >= 0)
        return status;

    // Blocked before the platform starts any thread, so that only the
    // signal thread ever takes these signals and may do ordinary work.
    const sigset_t signals = handledSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Viewer viewer(options);
    std::thread signalThread([&viewer, signals] {
        int signal = 0;
        while (sigwait(&signals, &signal) == 0 && signal != SIGUSR1)
            viewer.requestStop();
    });
    const int status = viewer.run();
    pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
    return status;
}
