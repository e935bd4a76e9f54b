/*
 * Delivers program video by pushing it and program audio by letting it be pulled. For video,
 * beginFrame() lends a locked pixel buffer from the pool, the caller fills it, and endFrame()
 * wraps it in a time-stamped sample and enqueues it. For audio, pushAudio() only stages frames in
 * the ring, and the output unit calls render() on its own thread to take them out. start() sets up
 * the camera before the audio; a failure in either throws and leaves what was already made in the
 * members, for the destructor to release.
 */
#include "ProgramOutput.hpp"

#include "Check.hpp"
#include "DeviceLookup.hpp"

#include <Ostrel/CFOwned.hpp>
#include <Ostrel/PixelBufferAttributes.hpp>
#include <Ostrel/Shared.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

namespace ostrel::relay {
namespace {

// Packed float without the non-interleaved flag means that all channels share one buffer, which is
// why render() insists on exactly one. The size check below lets that buffer be handled as an
// array of AudioFrame.
static_assert(programMicrophone.format.formatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked));
static_assert(programMicrophone.format.bytesPerFrame() == sizeof(AudioFrame));

AudioStreamBasicDescription programAudioFormat() {
    AudioStreamBasicDescription format{};
    format.mSampleRate = programMicrophone.format.sampleRate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = programMicrophone.format.formatFlags;
    format.mBytesPerPacket = programMicrophone.format.bytesPerFrame();
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = programMicrophone.format.bytesPerFrame();
    format.mChannelsPerFrame = programMicrophone.format.channels;
    format.mBitsPerChannel = programMicrophone.format.bitsPerChannel;
    format.mReserved = 0;
    return format;
}

} // namespace

ProgramOutput::~ProgramOutput() {
    // The unit stops first, so no render call runs against a ring that is going away.
    stopAudio();
    stopCamera();
}

void ProgramOutput::start() {
    const AudioObjectID microphone = microphoneDevice();
    cameraDeviceId = cameraDevice();
    // Both lookups come before any setup, so a missing device fails the start with nothing to
    // release.
    if (cameraDeviceId == 0 || microphone == 0)
        throw std::runtime_error("Install and enable both Ostrel devices before starting");
    startCamera();
    startAudio(microphone);
}

void ProgramOutput::startCamera() {
    const CMIOObjectPropertyAddress streamsAddress{kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput,
                                                   kCMIOObjectPropertyElementMain};
    UInt32 size = 0;
    check(CMIOObjectGetPropertyDataSize(cameraDeviceId, &streamsAddress, 0, nullptr, &size),
          "Find camera input");
    std::vector<CMIOStreamID> streams(size / sizeof(CMIOStreamID), 0);
    UInt32 used = 0;
    check(CMIOObjectGetPropertyData(cameraDeviceId, &streamsAddress, 0, nullptr,
                                    static_cast<UInt32>(streams.size() * sizeof(CMIOStreamID)), &used,
                                    streams.data()),
          "Read camera streams");
    // The camera's sink is its one output-scope stream; anything else is not our camera.
    if (streams.size() != 1)
        throw std::runtime_error("Ostrel camera input is unavailable");
    sinkStreamId = streams.front();

    check(CMIOStreamCopyBufferQueue(sinkStreamId, nullptr, nullptr, &sinkQueue), "Open camera queue");
    // endFrame() attaches this description to each sample, so it has to agree with the buffers
    // from the pool; both are derived from programVideoFormat.
    check(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, programVideoFormat.pixelFormat,
                                         static_cast<SInt32>(programVideoFormat.width),
                                         static_cast<SInt32>(programVideoFormat.height), nullptr,
                                         &videoFormat),
          "Create video format");
    const CFOwned<CFDictionaryRef> attributes = makePixelBufferAttributes(programVideoFormat);
    check(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes.get(), &pixelBufferPool),
          "Create camera buffers");
    check(CMIODeviceStartStream(cameraDeviceId, sinkStreamId), "Start camera input");
    // Set only after the start succeeded, so stopCamera() does not stop a stream that never ran.
    cameraStarted = true;
}

void ProgramOutput::startAudio(AudioObjectID microphone) {
    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    if (component == nullptr)
        throw std::runtime_error("CoreAudio output is unavailable");
    check(AudioComponentInstanceNew(component, &audioUnit), "Create audio output");

    const UInt32 enable = 1;
    check(AudioUnitSetProperty(audioUnit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0,
                               &enable, sizeof(enable)),
          "Enable audio output");
    check(AudioUnitSetProperty(audioUnit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               &microphone, sizeof(microphone)),
          "Select Ostrel audio");
    const AudioStreamBasicDescription format = programAudioFormat();
    // The input scope of element 0 is where the unit takes samples from its client, so this is the
    // format render() has to deliver; the unit converts from it to the device's own.
    check(AudioUnitSetProperty(audioUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                               sizeof(format)),
          "Set audio format");
    // render() gets this raw pointer back as inRefCon, so the object must stay at its address
    // until stopAudio() has disposed of the unit.
    const AURenderCallbackStruct callback{&ProgramOutput::render, this};
    check(AudioUnitSetProperty(audioUnit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                               &callback, sizeof(callback)),
          "Set audio callback");
    // The format and callback are set by now because render() may be called as soon as the unit
    // starts, even before AudioOutputUnitStart() returns.
    check(AudioUnitInitialize(audioUnit), "Initialize audio");
    check(AudioOutputUnitStart(audioUnit), "Start audio");
}

void ProgramOutput::stopAudio() {
    if (audioUnit == nullptr)
        return;
    // All three run even for a unit that never got initialised or started;
    // their results change nothing about what is left to release.
    AudioOutputUnitStop(audioUnit);
    AudioUnitUninitialize(audioUnit);
    AudioComponentInstanceDispose(audioUnit);
    audioUnit = nullptr;
}

void ProgramOutput::stopCamera() {
    // A buffer still being filled goes back to its pool before the pool goes.
    abandonFrame();
    if (cameraStarted)
        CMIODeviceStopStream(cameraDeviceId, sinkStreamId);
    cameraStarted = false;
    if (sinkQueue != nullptr)
        CFRelease(sinkQueue);
    if (pixelBufferPool != nullptr)
        CVPixelBufferPoolRelease(pixelBufferPool);
    if (videoFormat != nullptr)
        CFRelease(videoFormat);
    // With the queue cleared, beginFrame() gives no rows, and a repeated call finds nothing to
    // release twice.
    sinkQueue = nullptr;
    pixelBufferPool = nullptr;
    videoFormat = nullptr;
}

VideoFrameDestination ProgramOutput::beginFrame() {
    // A frame begun and never ended is not queued behind the host's back.
    abandonFrame();
    if (sinkQueue == nullptr)
        return {};
    // Dropping before taking a buffer keeps a full queue cheap: the host
    // learns of it from the acknowledgement and nothing is allocated.
    const SInt32 capacity = CMSimpleQueueGetCapacity(sinkQueue);
    // A capacity of 0 skips the division and leaves the decision to the enqueue in endFrame().
    // With a capacity of 8, seven waiting samples give 0.875 and the frame goes ahead; eight give
    // 1.0 and it is dropped.
    if (capacity != 0 && static_cast<double>(CMSimpleQueueGetCount(sinkQueue)) / capacity >= 1.0)
        return {};

    check(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pixelBufferPool, &pendingFrame),
          "Allocate frame");
    // A buffer without writable memory, or with rows or height smaller than a
    // program frame, would have the frame written outside it; such a frame
    // cannot be delivered, so it fails the run like the other steps of a frame.
    if (pendingFrame == nullptr)
        throw std::runtime_error("Camera frame buffer is unusable");
    // The flags are 0, not read-only, because the caller writes the pixels. The matching unlock,
    // with the same flags, is in endFrame() and abandonFrame().
    CVPixelBufferLockBaseAddress(pendingFrame, 0);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pendingFrame));
    const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pendingFrame);
    if (base == nullptr || bytesPerRow < programVideoFormat.bytesPerRow() ||
        CVPixelBufferGetHeight(pendingFrame) < programVideoFormat.height) {
        abandonFrame();
        throw std::runtime_error("Camera frame buffer is unusable");
    }
    // The buffer's own stride is returned because its rows may be padded. With a stride of 7,744
    // bytes, say, row 2 starts at byte 15,488, however short the program's row is.
    return {base, bytesPerRow};
}

bool ProgramOutput::endFrame() {
    if (pendingFrame == nullptr)
        return false;
    // Emptying the member first leaves it null on every way out, the throw below included, so a
    // later abandonFrame() cannot unlock and release the same buffer again.
    CVPixelBufferRef pixelBuffer = std::exchange(pendingFrame, nullptr);
    CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);

    // Stamped once the last row has arrived: the frame exists from now.
    const CMSampleTimingInfo timing{
        CMTimeMake(programVideoFormat.frameDurationValue, programVideoFormat.frameDurationTimescale),
        CMClockGetTime(CMClockGetHostTimeClock()), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    const OSStatus created = CMSampleBufferCreateForImageBuffer(
        kCFAllocatorDefault, pixelBuffer, true, nullptr, nullptr, videoFormat, &timing, &sample);
    // The sample holds its own reference to the pixels.
    CVPixelBufferRelease(pixelBuffer);
    // Checked only after the release above, so that a throw does not leak the pixel buffer.
    check(created, "Create frame sample");

    // The queue stores the bare pointer without retaining it, so the reference from the sample's
    // creation goes along with it. When the enqueue fails, that reference is still held here and
    // has to be released.
    if (CMSimpleQueueEnqueue(sinkQueue, sample) != 0) {
        CFRelease(sample);
        return false;
    }
    // The queue's reference now; the camera releases it after taking it out.
    return true;
}

void ProgramOutput::abandonFrame() {
    if (pendingFrame == nullptr)
        return;
    CVPixelBufferUnlockBaseAddress(pendingFrame, 0);
    CVPixelBufferRelease(pendingFrame);
    pendingFrame = nullptr;
}

bool ProgramOutput::pushAudio(const AudioFrame* frames, std::size_t count) {
    const bool accepted = audioRing.push(frames, count);
    // Refused pushes are recorded too. The write index cannot have moved since the push, because
    // this thread is the ring's only producer.
    if (audioTrace != nullptr)
        audioTrace->pushed(audioRing.positions().writeIndex, count, accepted);
    return accepted;
}

OSStatus ProgramOutput::render(void* inRefCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* inTimeStamp,
                               UInt32, UInt32 inNumberFrames, AudioBufferList* ioData) {
    if (ioData == nullptr || ioData->mNumberBuffers != 1)
        return kAudio_ParamError;
    AudioBuffer& buffer = ioData->mBuffers[0];
    // The product is computed in 64 bits because a 32-bit one could wrap for a huge frame count
    // and pass for a small buffer. Null data is accepted only for 0 frames. A call refused here
    // takes nothing from the ring.
    if (buffer.mDataByteSize <
            static_cast<std::uint64_t>(inNumberFrames) * programMicrophone.format.bytesPerFrame() ||
        (buffer.mData == nullptr && inNumberFrames != 0))
        return kAudio_ParamError;
    auto& output = *static_cast<ProgramOutput*>(inRefCon);
    if (output.audioTrace == nullptr) {
        output.audioRing.pull(static_cast<AudioFrame*>(buffer.mData), inNumberFrames);
        return noErr;
    }
    // Read before the pull, which moves the read index. Only this thread consumes, so that index
    // is exact; the main thread may still push in between, so the pull can find more audio than
    // the write index noted here.
    const AudioStagingRing::Positions before = output.audioRing.positions();
    output.audioRing.pull(static_cast<AudioFrame*>(buffer.mData), inNumberFrames);
    output.audioTrace->rendered(inTimeStamp != nullptr ? inTimeStamp->mSampleTime : -1,
                                inTimeStamp != nullptr ? inTimeStamp->mHostTime : 0, before.readIndex,
                                before.writeIndex, output.audioRing.positions().readIndex, inNumberFrames);
    return noErr;
}

} // namespace ostrel::relay
