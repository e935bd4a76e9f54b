// OstrelViewer's run: opens the camera, takes every frame it sends, keeps
// the statistics, writes the logs and snapshots asked for, prints a line per
// second and the summary, and opens the camera again when it went away.
//
// Threads: run on the main thread; requestStop from any thread (the signal
// thread).
#pragma once

#include "CameraReader.hpp"
#include "HeldFrames.hpp"
#include "SnapshotWriter.hpp"
#include "ViewerStatistics.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ostrel::tools {

struct ViewerOptions {
    std::string deviceName = "Ostrel Camera";
    double seconds = 0;      // 0: until stopped
    double waitSeconds = 10; // for the device to appear the first time
    std::uint64_t snapshotEvery = 0;
    std::string snapshotFolder;
    std::string framesLogPath;
    std::size_t hold = 0;
    bool quiet = false;
};

class Viewer {
public:
    explicit Viewer(ViewerOptions options);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // The process's exit status: 0 after a run, 1 when the camera never
    // opened within the wait or a file could not be written.
    int run();
    void requestStop();

private:
    using Clock = std::chrono::steady_clock;

    bool openFiles();
    // False when the first open has not succeeded within the wait.
    bool keepOpen(Clock::time_point start);
    void receive(const PendingSample& sample);
    void secondPassed();
    void finish();
    void snapshot(const FrameView& pixels);

    const ViewerOptions options;
    CameraReader reader;
    HeldFrames held;
    ViewerStatistics statistics;
    std::FILE* framesLog = nullptr;
    std::uint64_t received = 0;
    // Sync flashes seen (their first frames) and whether the last frame was one.
    std::uint64_t flashes = 0;
    bool lastFlash = false;
    // Made when snapshots are asked for.
    std::unique_ptr<SnapshotWriter> snapshots;
    // Due while the writer was busy: skipped, so that no frame waits.
    std::uint64_t snapshotsSkipped = 0;
    bool everOpened = false;
    std::string lastOpenError;
    // Written by the signal thread, read by the main thread; relaxed: the
    // reader's wake (a mutex) publishes it.
    std::atomic<bool> stopRequested{false};
};

} // namespace ostrel::tools
