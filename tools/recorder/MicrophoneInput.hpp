// Records from an audio device's input stream as a recording application
// does: finds the device by its name through CoreAudio, registers an I/O
// procedure with the device's output turned off, and keeps every frame in
// memory made beforehand, at the place its input sample time gives it, so a
// cycle that never came stays silence where it belongs and is counted.
//
// Thread roles: everything public on one thread (the main thread); the I/O
// procedure runs on CoreAudio's I/O thread, touches only the memory made
// beforehand and atomics, and writes the completion eventfd once.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
    // Waits until every frame is recorded, `timeout` passes or `interrupt`
    // (a descriptor, or -1) becomes readable; returns whether it completed.
    bool wait(std::chrono::milliseconds timeout, int interrupt);
    void stop();

    std::uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    std::uint64_t frames() const { return frames_; }
    // Interleaved samples of the frames recorded so far (after stop: all).
    const std::vector<float>& samples() const { return samples_; }
    std::uint64_t framesRecorded() const { return recorded_.load(std::memory_order_acquire); }
    // Cycles whose input never came (gaps in the input sample times).
    std::uint64_t cyclesMissed() const { return missed_.load(std::memory_order_acquire); }
    // When the cycle holding frame `index` reached this process (host time, ns).
    std::uint64_t arrivalOf(std::uint64_t index) const;
    double firstSampleTime() const { return firstSampleTime_; }

private:
    static OSStatus io(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                       void* context);
    void receive(const AudioBufferList& input, const AudioTimeStamp& time);

    AudioObjectID device_ = kAudioObjectUnknown;
    AudioDeviceIOProcID proc_ = nullptr;
    bool started_ = false;
    std::uint32_t channels_ = 0;
    double sampleRate_ = 0;
    std::uint64_t frames_ = 0;
    std::vector<float> samples_;
    // Arrival host time per 64 frames: fine enough for delays, made beforehand.
    std::vector<std::uint64_t> arrivals_;
    int done_ = -1;

    // I/O thread only, until stop.
    bool first_ = true;
    double firstSampleTime_ = 0;
    double expected_ = 0;
    // Release by the I/O thread after the samples they count; acquire by readers.
    std::atomic<std::uint64_t> recorded_{0};
    std::atomic<std::uint64_t> missed_{0};
};

} // namespace ostrel::tools
