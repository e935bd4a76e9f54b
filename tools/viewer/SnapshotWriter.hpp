// Writes the viewer's PNG snapshots on a thread of its own at a low
// priority. Encoding a 1280x720 picture takes tens of milliseconds of a
// core; done in the viewer's main thread at normal priority once a second, it
// held up the other processes of a two-core machine (the host writing its
// next frame) long enough for a frame to miss its camera tick. A
// conferencing application does such work in the background too.
//
//
// The viewer takes every frame the camera sends, so a snapshot never waits
// for the writer: when one is still waiting to be encoded, the next is
// skipped (the caller counts it). Waiting instead held the viewer's intake
// back: with a snapshot every 5th frame it took 17 to 24 frames a second
// where a viewer beside it took 29.5.
//
// Thread roles: `write` and `finish` on one thread (the viewer's main
// thread); the writer thread encodes and reports errors on standard error.
// `write` never blocks beyond the mutex, which the writer thread holds only
// to hand a snapshot over, never while encoding.
#pragma once

#include <FrameView.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::tools {

class SnapshotWriter {
public:
    // Writes `pixels` (tightly packed rows) to `path`; throws on failure.
    using Encoder = std::function<void(const std::string& path, const FrameView& pixels)>;

    // By default encodes as PNG (PngWriter); tests give an encoder they can hold up.
    explicit SnapshotWriter(Encoder encoder = {});
    ~SnapshotWriter();
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;

    // Copies `pixels` and queues them for `path`, true; false, copying
    // nothing, when `maximumWaiting` copies wait already (the writer is busy).
    // The copies' memory is reused, so a long run does not churn large blocks.
    bool write(const std::string& path, const FrameView& pixels);
    // Waits until every snapshot queued is written, then ends the thread.
    // The number written (failures left out).
    std::uint64_t finish();

    // One waits while another is encoded: at most two frames' copies.
    static constexpr std::size_t maximumWaiting = 1;

private:
    struct Snapshot {
        std::string path;
        std::vector<std::uint8_t> pixels;
        std::size_t width = 0;
        std::size_t height = 0;
    };
    void run();

    const Encoder encoder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Snapshot> waiting_;
    std::vector<std::vector<std::uint8_t>> spare_;
    bool finishing_ = false;
    std::uint64_t written_ = 0;
    std::thread thread_;
};

} // namespace ostrel::tools
