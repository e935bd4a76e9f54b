// A record of every mix the server hands to a device's output stream, with
// the output sample time it is written at, kept in a file for tests that
// follow a sample from a player to a recorder (where it was mixed, where it
// is heard). The machine's server keeps one when the setting
// OSTREL_AUDIO_SERVER_MIX_LOG names a file.
//
// The file is a sequence of records, one per cycle, in host byte order: the
// output sample time (64-bit float), the frames and the channels (unsigned
// 32-bit each), then two blocks of frames x channels interleaved 32-bit
// float samples: the mix as the device's output stream got it (after
// process-mix: volume and mute applied), then the players' sum before
// process-mix. A test tells the device's own processing (an output mute)
// from what the players sent (a player's own silence) by the two.
//
// Thread roles: `record` on a device's I/O thread (real-time safe: a copy
// into memory made beforehand, two atomics and one eventfd write); the
// writer is a thread of its own; construct and destroy on any one thread.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace ostrel::platform::audioserver {

class MixLog {
public:
    static constexpr std::size_t slots = 128;
    // Per block.
    static constexpr std::size_t maxSamples = 8192;

    // Throws AudioServerError when the file cannot be made.
    explicit MixLog(const std::filesystem::path& path);
    // Writes what is still waiting, then closes the file.
    ~MixLog();
    MixLog(const MixLog&) = delete;
    MixLog& operator=(const MixLog&) = delete;

    // `written` is the mix handed to the output stream, `sent` the players'
    // sum it was made from.
    void record(Float64 outputSampleTime, const Float32* written, const Float32* sent, UInt32 frames,
                UInt32 channels);
    // Cycles not kept because the writer fell behind by all its slots.
    std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        Float64 sampleTime = 0;
        UInt32 frames = 0;
        UInt32 channels = 0;
        std::vector<Float32> written;
        std::vector<Float32> sent;
    };
    void writeLoop();
    void drain();

    std::FILE* file_ = nullptr;
    int wake_ = -1;
    std::vector<Slot> slots_;
    // Each index has one writer: release after its slots, acquire by the other side.
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<bool> stopping_{false};
    std::thread writer_;
};

} // namespace ostrel::platform::audioserver
