// Records from an audio device's input stream as a recording application
// does: finds the device by its name through CoreAudio, registers an I/O
// procedure with the device's output turned off, and hands every block of
// frames, with the place its input sample time gives it in the recording,
// to a bounded queue made beforehand (`blocks()`), for a writer thread to
// take. A cycle that never came is counted (its frames are missing from the
// places, to be written as silence); a block the queue has no room for is
// counted too, and not waited for.
//
// A device that goes away (its audio server or the platform service was
// restarted) is given up, and found again by its name when it is back
// (`gone`, `reattach`): recording goes on in the same file, the first block
// from the device that came back placed by its host time after the first
// frame's (the new device's sample times start anew), the time it was away
// left silent and counted.
//
// Thread roles: everything public on one thread (the main thread), except
// `blocks()`, whose consumer side is the writer thread's, and the counts,
// which any thread may read. The I/O procedure runs on CoreAudio's I/O
// thread, touches only the memory made beforehand and atomics, and writes
// the completion eventfd once.
#pragma once

#include "InputBlockQueue.hpp"

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::tools {

class MicrophoneInput {
public:
    // Throws std::runtime_error naming what is missing.
    MicrophoneInput(const std::string& deviceName, double seconds);
    ~MicrophoneInput();
    MicrophoneInput(const MicrophoneInput&) = delete;
    MicrophoneInput& operator=(const MicrophoneInput&) = delete;

    // Throws std::runtime_error with the failing step and status.
    void start();
    enum class Waited { complete, interrupted, timedOut };
    // Waits until every frame is recorded, `timeout` passes or `interrupt`
    // (a descriptor, or -1) becomes readable.
    Waited wait(std::chrono::milliseconds timeout, int interrupt);
    void stop();
    // Whether the device recorded from is gone (CoreAudio no longer knows it
    // alive); its input procedure is then stopped and removed.
    bool gone();
    // After `gone`: when a device of the name is back, with the same format,
    // records from it; false while there is none.
    bool reattach();
    // Times the device was found again, and the frames left silent while it
    // was away.
    std::uint64_t reattachments() const { return reattachments_; }
    std::uint64_t framesWhileGone() const { return whileGone_.load(std::memory_order_relaxed); }

    std::uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    std::uint64_t frames() const { return frames_; }
    // The blocks on their way to the writer.
    InputBlockQueue& blocks() { return *blocks_; }
    // The recording's length so far: up to the end of the latest block
    // received (gaps before it included).
    std::uint64_t framesRecorded() const { return recorded_.load(std::memory_order_relaxed); }
    // Frames received that the queue had no room for.
    std::uint64_t framesDropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Cycles whose input never came (gaps in the input sample times).
    std::uint64_t cyclesMissed() const { return missed_.load(std::memory_order_relaxed); }
    // After stop.
    double firstSampleTime() const { return firstSampleTime_; }

private:
    static OSStatus io(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                       void* context);
    void receive(const AudioBufferList& input, const AudioTimeStamp& time);
    void removeProcedure();

    std::string deviceName_;
    AudioObjectID device_ = kAudioObjectUnknown;
    std::uint64_t reattachments_ = 0;
    AudioDeviceIOProcID proc_ = nullptr;
    bool started_ = false;
    std::uint32_t channels_ = 0;
    double sampleRate_ = 0;
    std::uint64_t frames_ = 0;
    // Made in the constructor, once the device's format is known.
    std::optional<InputBlockQueue> blocks_;
    int done_ = -1;

    // I/O thread only, until stop; the main thread sets `rebase_` while no
    // input procedure runs (the next one's thread starts after).
    bool first_ = true;
    bool rebase_ = false;
    double firstSampleTime_ = 0;
    std::uint64_t firstHostTime_ = 0;
    // The input sample time of the recording's frame 0 on the current device.
    double base_ = 0;
    double expected_ = 0;
    // Counts for reports, stored by the I/O thread: relaxed, since the
    // samples travel through the queue, which orders them itself.
    std::atomic<std::uint64_t> recorded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> missed_{0};
    std::atomic<std::uint64_t> whileGone_{0};
};

} // namespace ostrel::tools
