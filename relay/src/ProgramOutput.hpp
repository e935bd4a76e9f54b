// The bridge's one link to both virtual devices during a "stream" run: the
// camera half feeds program video into the camera's sink stream through
// CoreMediaIO, the audio half plays program audio into the microphone
// through a HAL output unit that pulls it from `audioRing`.
//
// Threads: start(), video() and the destructor run on the main thread only.
// render() runs on the output unit's real-time thread and touches nothing
// but its buffer list and `audioRing`, whose only consumer it is.
#pragma once

#include "AudioStagingRing.hpp"

#include <AudioToolbox/AudioToolbox.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>

namespace ostrel::relay {

class ProgramOutput {
public:
    ProgramOutput() = default;
    // Stops and releases whatever start() set up: the audio unit first, then
    // the sink stream, then queue, pool and format. Skips what was never
    // set, so it is right after a start() that failed half-way. Never throws.
    ~ProgramOutput();
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;

    // Finds both devices and starts the camera feed, then the audio output.
    // Throws std::runtime_error with the failing step's text.
    void start();

    // Queues one program video frame (videoFrameBytes, rows of 5,120 bytes,
    // top row first) into the sink stream. False when it was dropped: the
    // queue is full or refused it. Throws when a pixel buffer or sample
    // buffer cannot be made for it.
    bool video(const std::uint8_t* frame);

    // The output unit's render callback. `inRefCon` is the ProgramOutput.
    // Real-time safe: no allocation, lock, system call or wait.
    static OSStatus render(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                           const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                           AudioBufferList* ioData);

private:
    void startCamera();
    void startAudio(AudioObjectID microphone);
    void stopAudio();
    void stopCamera();

    AudioUnit audioUnit = nullptr;
    CMIOObjectID cameraDeviceId = 0;
    CMIOStreamID sinkStreamId = 0;
    CMSimpleQueueRef sinkQueue = nullptr;
    CVPixelBufferPoolRef pixelBufferPool = nullptr;
    CMVideoFormatDescriptionRef videoFormat = nullptr;
    bool cameraStarted = false;

public:
    // Program audio waiting for render(). The packet intake on the main
    // thread is its only producer.
    AudioStagingRing audioRing;
};

} // namespace ostrel::relay
