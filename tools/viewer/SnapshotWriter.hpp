// Writes the viewer's PNG snapshots on a thread of its own at a low
// priority. Encoding a 1280x720 picture takes tens of milliseconds of a
// core; done in the viewer's main thread at normal priority once a second, it
// held up the other processes of a two-core machine (the host writing its
// next frame) long enough for a frame to miss its camera tick. A
// conferencing application does such work in the background too.
//
// Thread roles: `write` and `finish` on one thread (the viewer's main
// thread); the writer thread encodes and reports errors on standard error.
#pragma once

#include <FrameView.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::tools {

class SnapshotWriter {
public:
    SnapshotWriter();
    ~SnapshotWriter();
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;

    // Copies `pixels` and queues them for `path`. None is ever dropped: with
    // `maximumWaiting` copies waiting already, it waits for the writer. The
    // copies' memory is reused, so a long run does not churn large blocks.
    void write(const std::string& path, const FrameView& pixels);
    // Waits until every snapshot queued is written, then ends the thread.
    // The number written (failures left out).
    std::uint64_t finish();

    static constexpr std::size_t maximumWaiting = 2;

private:
    struct Snapshot {
        std::string path;
        std::vector<std::uint8_t> pixels;
        std::size_t width = 0;
        std::size_t height = 0;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Snapshot> waiting_;
    std::vector<std::vector<std::uint8_t>> spare_;
    bool finishing_ = false;
    std::uint64_t written_ = 0;
    std::thread thread_;
};

} // namespace ostrel::tools
