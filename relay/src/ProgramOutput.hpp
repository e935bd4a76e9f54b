// The bridge's one link to both virtual devices during a "stream" run: the
// camera half feeds program video into the camera's sink stream through
// CoreMediaIO, the audio half plays program audio into the microphone
// through a HAL output unit that pulls it from a staging ring.
//
// Threads: start(), the frame methods, pushAudio() and the destructor run on
// the main thread only.
// render() runs on the output unit's real-time thread and touches nothing
// but its buffer list and the ring, whose only consumer it is.
#pragma once

#include "AudioStagingRing.hpp"
#include "AudioTrace.hpp"
#include "MediaPacketIntake.hpp"

#include <AudioToolbox/AudioToolbox.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>

#include <cstddef>
#include <cstdint>

namespace ostrel::relay {

class ProgramOutput {
public:
    ProgramOutput() = default;
    // Stops and releases whatever start() set up: the audio unit first, then
    // a frame still being filled, the sink stream, queue, pool and format. Skips what was never
    // set, so it is right after a start() that failed half-way. Never throws.
    ~ProgramOutput();
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;

    // Finds both devices and starts the camera feed, then the audio output.
    // Throws std::runtime_error with the failing step's text.
    void start();

    // A program video frame goes into the sink stream in three steps, so
    // that the packet intake can read it from the pipe straight into the
    // pixel buffer that carries it: beginFrame() takes a buffer from the pool
    // and locks it, the caller writes the frame's rows where it says, and
    // endFrame() queues it, or abandonFrame() gives it back.
    //
    // Where the next frame's rows go (the program format's height in rows of
    // its bytesPerRow(), top row first). No rows when the sink queue is full: the frame is
    // dropped and nothing is taken. Throws when a pixel buffer cannot be
    // taken or gives no memory for a whole frame.
    VideoFrameDestination beginFrame();
    // Stamps the frame begun last and queues it into the sink stream. False
    // when no frame was begun or the queue refused it. Throws when its sample
    // buffer cannot be made.
    bool endFrame();
    // Lets go of the frame begun last without queueing it. Never throws.
    void abandonFrame();

    // Stages program audio for render(): all `count` frames, or none and
    // false when the ring has no room for them. The main thread is the
    // ring's only producer.
    bool pushAudio(const AudioFrame* frames, std::size_t count);
    // Any thread. How much staged audio was ever pushed and played; for observers.
    AudioStagingRing::Positions stagedAudioPositions() const { return audioRing.positions(); }
    // Main thread, before start(): records every push and render into
    // `trace` from then on (null: none). The trace must outlive the unit.
    void traceAudio(AudioTrace* trace) { audioTrace = trace; }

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
    // The locked pixel buffer between beginFrame() and endFrame() or
    // abandonFrame(); null otherwise.
    CVPixelBufferRef pendingFrame = nullptr;
    // Program audio waiting for render(); filled only through pushAudio().
    AudioStagingRing audioRing;
    // Set before the unit starts and not changed while it runs, so the
    // render thread reads it without synchronisation of its own.
    AudioTrace* audioTrace = nullptr;
};

} // namespace ostrel::relay
