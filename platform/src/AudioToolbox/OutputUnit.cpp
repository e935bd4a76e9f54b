// The HAL output unit: configured through properties, it pulls audio from
// its render callback once per cycle of the device and plays what it gets
// into the current device. In-process, a thread of its own paces the cycles
// by the device's 48 kHz clock; on a machine's device the unit is a client
// of the machine's audio server (an I/O procedure of CoreAudio), called
// when the server wakes it for a cycle.
#include <AudioToolbox/AudioToolbox.h>
#include <OstrelPlatform/AudioDevices.hpp>
#include <OstrelPlatform/CFRuntime.hpp>
#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/Trace.hpp>
#include <OstrelPlatform/World.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::platform {
namespace {

// Used both to accept a stream format and to turn a cycle's frame count into its length in time,
// so the two stay in agreement if it changes.
constexpr double deviceSampleRate = 48000.0;

// The one component this platform offers.
struct Component {
    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
};
// Its address is the AudioComponent handle that AudioComponentFindNext gives out and
// AudioComponentInstanceNew compares against, so there must be exactly one such object and it must
// not move.
Component halOutput;

// Supplies the detail string for injectedStatus in AudioUnitSetProperty, so a fault can be aimed
// at one property. The cases are the properties setProperty accepts; another id gives an empty
// string.
const char* propertyName(AudioUnitPropertyID id) {
    switch (id) {
    case kAudioOutputUnitProperty_EnableIO:
        return "kAudioOutputUnitProperty_EnableIO";
    case kAudioOutputUnitProperty_CurrentDevice:
        return "kAudioOutputUnitProperty_CurrentDevice";
    case kAudioUnitProperty_StreamFormat:
        return "kAudioUnitProperty_StreamFormat";
    case kAudioUnitProperty_SetRenderCallback:
        return "kAudioUnitProperty_SetRenderCallback";
    default:
        return "";
    }
}

// Holds the unit's configuration and its running state under mutex_. The order is set properties,
// initialize(), start(), then stop() and uninitialize(). The device is fixed from initialize() on,
// while the callback may still change until start(). The audio threads work from copies of the
// callback, so they do not take mutex_ themselves.
class OutputUnit final : public CFObject {
public:
    OutputUnit() : CFObject(CFTypeKind::audioUnit) {}
    // stop() joins the render thread or removes the I/O procedure, both of which use this object.
    // It has to happen before the members are destroyed.
    ~OutputUnit() override { stop(); }

    // Checks scope, element and size before it stores a value, so a refused call leaves the
    // earlier setting in place. Values are copied with memcpy because the caller's pointer is
    // untyped and need not be aligned.
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         const void* data, UInt32 size) {
        if (data == nullptr)
            return kAudioUnitErr_InvalidParameter;
        std::lock_guard lock(mutex_);
        switch (id) {
        case kAudioOutputUnitProperty_EnableIO: {
            if (size != sizeof(UInt32))
                return kAudioUnitErr_InvalidParameter;
            if (initialized_)
                return kAudioUnitErr_Initialized;
            UInt32 value;
            std::memcpy(&value, data, sizeof value);
            // Output is element 0 and input is element 1; other pairings, such as output with
            // element 1, are refused as an invalid scope.
            if (scope == kAudioUnitScope_Output && element == 0)
                outputEnabled_ = value != 0;
            else if (scope == kAudioUnitScope_Input && element == 1)
                inputEnabled_ = value != 0;
            else
                return kAudioUnitErr_InvalidScope;
            return noErr;
        }
        case kAudioOutputUnitProperty_CurrentDevice: {
            if (scope != kAudioUnitScope_Global)
                return kAudioUnitErr_InvalidScope;
            if (size != sizeof(AudioObjectID))
                return kAudioUnitErr_InvalidParameter;
            // startOnMachine() and stop() both use device_ for the same I/O procedure, so the
            // device must not change between them. Refusing the change from initialize() on
            // guarantees that, as start() needs an initialized unit.
            if (initialized_)
                return kAudioUnitErr_Initialized;
            AudioObjectID device;
            std::memcpy(&device, data, sizeof device);
            if (!audioDeviceAcceptsOutput(device))
                return kAudioUnitErr_InvalidPropertyValue;
            device_ = device;
            return noErr;
        }
        case kAudioUnitProperty_StreamFormat: {
            // The input scope of element 0 is the side on which the unit takes in the client's
            // audio, so this is the format the render callback must produce, not the format of a
            // recording.
            if (scope != kAudioUnitScope_Input || element != 0)
                return kAudioUnitErr_InvalidScope;
            if (size != sizeof(AudioStreamBasicDescription))
                return kAudioUnitErr_InvalidParameter;
            AudioStreamBasicDescription format;
            std::memcpy(&format, data, sizeof format);
            // No sample-rate or layout converter here: the unit takes the
            // device's own format, interleaved stereo float at 48 kHz.
            if (format.mFormatID != kAudioFormatLinearPCM || format.mSampleRate != deviceSampleRate ||
                (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0 ||
                (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 ||
                format.mBitsPerChannel != 32 || format.mChannelsPerFrame != 2 || format.mBytesPerFrame != 8 ||
                format.mFramesPerPacket != 1 || format.mBytesPerPacket != 8)
                return kAudioUnitErr_FormatNotSupported;
            format_ = format;
            hasFormat_ = true;
            return noErr;
        }
        case kAudioUnitProperty_SetRenderCallback: {
            if (scope != kAudioUnitScope_Input || element != 0)
                return kAudioUnitErr_InvalidScope;
            if (size != sizeof(AURenderCallbackStruct))
                return kAudioUnitErr_InvalidParameter;
            // Unlike the device, the callback may be replaced on an initialized unit, but not on a
            // running one: the audio threads took their copy at the start and would go on calling
            // the old one.
            if (running_)
                return kAudioUnitErr_CannotDoInCurrentContext;
            std::memcpy(&callback_, data, sizeof callback_);
            return noErr;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
        }
    }

    // Scope and element are ignored. On entry *size is the room in the caller's buffer, on success
    // it is the number of bytes written, and a buffer that is too small leaves both untouched.
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement, void* data, UInt32* size) {
        if (data == nullptr || size == nullptr)
            return kAudioUnitErr_InvalidParameter;
        std::lock_guard lock(mutex_);
        switch (id) {
        case kAudioOutputUnitProperty_CurrentDevice:
            if (*size < sizeof(AudioObjectID))
                return kAudioUnitErr_InvalidParameter;
            std::memcpy(data, &device_, sizeof device_);
            *size = sizeof device_;
            return noErr;
        case kAudioOutputUnitProperty_IsRunning: {
            if (*size < sizeof(UInt32))
                return kAudioUnitErr_InvalidParameter;
            const UInt32 value = running_ ? 1 : 0;
            std::memcpy(data, &value, sizeof value);
            *size = sizeof value;
            return noErr;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
        }
    }

    // Needs enabled output, a device and an accepted format. A missing render callback is not an
    // error yet; start() checks for it. Calling this again on an initialized unit succeeds without
    // a change.
    OSStatus initialize() {
        std::lock_guard lock(mutex_);
        if (initialized_)
            return noErr;
        if (!outputEnabled_ || device_ == kAudioObjectUnknown || !hasFormat_)
            return kAudioUnitErr_FailedInitialization;
        initialized_ = true;
        return noErr;
    }

    OSStatus uninitialize() {
        // stop() takes mutex_ itself and the mutex is not recursive, so it has to run before the
        // lock below.
        stop();
        std::lock_guard lock(mutex_);
        initialized_ = false;
        return noErr;
    }

    // Chooses between the machine's audio server and a thread of its own, and sets running_ only
    // once that has worked, so a failed start can be tried again. Starting a running unit succeeds
    // and does nothing.
    OSStatus start() {
        std::lock_guard lock(mutex_);
        if (!initialized_)
            return kAudioUnitErr_Uninitialized;
        if (running_)
            return noErr;
        if (callback_.inputProc == nullptr)
            return kAudioUnitErr_NoConnection;
        if (service::machineServiceConfigured()) {
            if (const OSStatus status = startOnMachine(); status != noErr)
                return status;
        } else {
            // Cleared before the thread exists, because an earlier stop() leaves it true and the
            // new thread would then return before its first cycle.
            stopping_.store(false, std::memory_order_relaxed);
            // Callback, device and cycle size are passed by value, so the thread reads no member
            // guarded by mutex_.
            renderer_ = std::thread(&OutputUnit::render, this, callback_, device_, world().renderCycleFrames);
        }
        running_ = true;
        audioDeviceRunning(device_, true);
        traceEvent("audio output started");
        return noErr;
    }

    // Takes the running parts out of the object under mutex_ and shuts them down after releasing
    // it. A render callback that asks for a property needs mutex_, so joining its thread with the
    // lock held could wait forever. A unit that is not running gives noErr.
    OSStatus stop() {
        std::thread renderer;
        AudioObjectID device;
        AudioDeviceIOProcID machineIO = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!running_)
                return noErr;
            running_ = false;
            renderer = std::move(renderer_);
            device = device_;
            // Emptied together with running_, so a second stop() finds nothing left to stop or
            // destroy.
            machineIO = std::exchange(machineIO_, nullptr);
        }
        if (machineIO != nullptr) {
            // The procedure is stopped before its ID is destroyed, since AudioDeviceStop needs the
            // ID to name what it stops.
            AudioDeviceStop(device, machineIO);
            AudioDeviceDestroyIOProcID(device, machineIO);
        }
        if (renderer.joinable()) {
            {
                std::lock_guard lock(wakeMutex_);
                // Set under wakeMutex_ so that it cannot fall between the render thread's check of
                // the predicate and its going to sleep. The notification would be lost there and
                // the join would last until the next deadline.
                stopping_.store(true, std::memory_order_relaxed);
            }
            wake_.notify_all();
            renderer.join();
        }
        audioDeviceRunning(device, false);
        traceEvent("audio output stopped");
        return noErr;
    }

private:
    // Plays into a device of the machine's audio server: output only.
    OSStatus startOnMachine() {
        // Runs with mutex_ held by start(). The ID goes into machineIO_ only after the device has
        // started; an error on the way destroys the procedure again, so stop() does not meet a
        // half-started one.
        AudioDeviceIOProcID id = nullptr;
        if (const OSStatus status = AudioDeviceCreateIOProcID(device_, &OutputUnit::deviceIO, this, &id);
            status != noErr)
            return status;
        // One stream with a usage of 0: this switches off the device's input stream for this
        // procedure, so the device need not supply input for it.
        AudioHardwareIOProcStreamUsage noInput{reinterpret_cast<void*>(id), 1, {0}};
        const AudioObjectPropertyAddress usage{kAudioDevicePropertyIOProcStreamUsage,
                                               kAudioObjectPropertyScopeInput,
                                               kAudioObjectPropertyElementMain};
        OSStatus status = AudioObjectSetPropertyData(device_, &usage, 0, nullptr, sizeof noInput, &noInput);
        if (status == noErr) {
            machineCallback_ = callback_;
            status = AudioDeviceStart(device_, id);
        }
        if (status != noErr) {
            AudioDeviceDestroyIOProcID(device_, id);
            return status;
        }
        machineIO_ = id;
        return noErr;
    }

    // The machine's I/O thread, once per cycle: the render callback fills
    // the device's output buffer directly (the unit takes the device's own
    // format). A failed cycle plays silence.
    static OSStatus deviceIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                             const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp* outputTime,
                             void* context) {
        auto& unit = *static_cast<OutputUnit*>(context);
        // The callback expects a single interleaved buffer. With another layout the cycle is
        // skipped and the output is left as the server passed it.
        if (output == nullptr || output->mNumberBuffers != 1)
            return noErr;
        AudioBuffer& buffer = output->mBuffers[0];
        // A frame is two 32-bit float channels, 8 bytes, so a buffer of 4096 bytes asks the
        // callback for 512 frames.
        const UInt32 frames = buffer.mDataByteSize / 8;
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status = unit.machineCallback_.inputProc(unit.machineCallback_.inputProcRefCon, &flags,
                                                                outputTime, 0, frames, output);
        if (status != noErr)
            std::memset(buffer.mData, 0, buffer.mDataByteSize);
        return noErr;
    }

    // The render thread. Buffers are made once before the first cycle; each
    // cycle waits for its deadline on the device clock, calls the callback
    // and hands the rendered frames to the device.
    void render(AURenderCallbackStruct callback, AudioObjectID device, std::uint32_t frames) {
        using namespace std::chrono;
        // A cycle of zero frames would give a zero period and a loop that never waits, so 512
        // frames are used instead.
        if (frames == 0)
            frames = 512;
        std::vector<float> samples(frames * 2);
        // With 512 frames this is 512 * 1e9 / 48000, cut to 10,666,666 nanoseconds, and the buffer
        // above holds 1024 floats.
        const auto period = nanoseconds(static_cast<std::int64_t>(frames * 1e9 / deviceSampleRate));
        auto deadline = steady_clock::now();
        Float64 sampleTime = 0;
        for (std::uint64_t cycle = 0;; ++cycle) {
            {
                std::unique_lock lock(wakeMutex_);
                // The predicate is checked before the wait, so a stop is noticed even when the
                // thread is late and the deadline has passed. The first deadline is the present,
                // so the first cycle runs without delay.
                if (wake_.wait_until(lock, deadline,
                                     [&] { return stopping_.load(std::memory_order_relaxed); }))
                    return;
            }
            // Advanced from the previous deadline and not from the current time, so a slow
            // callback does not shift later cycles. After a delay the following cycles run at once
            // until they have caught up.
            deadline += period;
            // Rebuilt for each cycle, so whatever a callback did to the list is gone by the next.
            // The callback has to write into the memory it is given: samples is what goes to the
            // device, even if mData was pointed elsewhere.
            AudioBufferList list;
            list.mNumberBuffers = 1;
            list.mBuffers[0] =
                AudioBuffer{2, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()};
            AudioTimeStamp stamp{};
            stamp.mSampleTime = sampleTime;
            stamp.mHostTime = hostTimeNanoseconds();
            stamp.mRateScalar = 1.0;
            stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
            AudioUnitRenderActionFlags flags = 0;
            const OSStatus status =
                callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 0, frames, &list);
            // A failed cycle plays silence, as the hardware would.
            if (status != noErr)
                std::fill(samples.begin(), samples.end(), 0.0f);
            audioDeviceReceived(device, samples.data(), frames);
            // Counts frames, not time: with 512 frames the stamps read 0, 512, 1024 and so on,
            // including cycles whose callback failed.
            sampleTime += frames;
        }
    }

    std::mutex mutex_;
    bool outputEnabled_ = true;
    bool inputEnabled_ = false;
    AudioObjectID device_ = kAudioObjectUnknown;
    AudioStreamBasicDescription format_{};
    bool hasFormat_ = false;
    AURenderCallbackStruct callback_{nullptr, nullptr};
    bool initialized_ = false;
    bool running_ = false;
    std::thread renderer_;
    // Set before the machine's I/O starts and not changed while it runs, so
    // the I/O thread reads it without the lock.
    AURenderCallbackStruct machineCallback_{nullptr, nullptr};
    AudioDeviceIOProcID machineIO_ = nullptr;

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    // Written under wakeMutex_; relaxed is enough inside the wait predicate.
    std::atomic<bool> stopping_{false};
};

// Turns a handle from the C interface back into the unit. The functions below answer a null result
// with kAudio_ParamError.
OutputUnit* asUnit(AudioUnit unit) {
    return cast<OutputUnit>(unit, CFTypeKind::audioUnit);
}

// A zero subtype or manufacturer in the wanted description accepts whatever is offered, but the
// type has to be equal, so a description of all zeros finds nothing. The flags are not compared.
bool matches(const AudioComponentDescription& offered, const AudioComponentDescription& wanted) {
    return offered.componentType == wanted.componentType &&
           (wanted.componentSubType == 0 || wanted.componentSubType == offered.componentSubType) &&
           (wanted.componentManufacturer == 0 ||
            wanted.componentManufacturer == offered.componentManufacturer);
}

} // namespace
} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
    // With one component to offer, a search that continues from an earlier result has reached its
    // end. A caller looping until null therefore stops after the first find.
    if (inDesc == nullptr || inComponent != nullptr || !world().halOutputComponent)
        return nullptr;
    return matches(halOutput.description, *inDesc) ? reinterpret_cast<AudioComponent>(&halOutput) : nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
    if (outInstance == nullptr)
        return kAudio_ParamError;
    *outInstance = nullptr;
    // The result is already null here, so a caller that ignores the error does not go on with an
    // old handle.
    if (inComponent != reinterpret_cast<AudioComponent>(&halOutput))
        return kAudio_ParamError;
    if (const std::int32_t status = injectedStatus("AudioComponentInstanceNew"))
        return status;
    *outInstance = reinterpret_cast<AudioComponentInstance>(static_cast<CFObject*>(new OutputUnit));
    return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
    auto* unit = asUnit(inInstance);
    if (unit == nullptr)
        return kAudio_ParamError;
    // Drops the reference that AudioComponentInstanceNew handed to the caller. If it is the last
    // one, the destructor stops a unit that is still running.
    unit->release();
    traceEvent("audio output disposed");
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
    auto* unit = asUnit(inUnit);
    if (unit == nullptr)
        return kAudio_ParamError;
    // An injected status ends the call before the unit sees it, so the earlier setting stays in
    // force just as after a real refusal.
    if (const std::int32_t status = injectedStatus("AudioUnitSetProperty", propertyName(inID)))
        return status;
    return unit->setProperty(inID, inScope, inElement, inData, inDataSize);
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
    auto* unit = asUnit(inUnit);
    if (unit == nullptr)
        return kAudio_ParamError;
    return unit->getProperty(inID, inScope, inElement, outData, ioDataSize);
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
    auto* unit = asUnit(inUnit);
    if (unit == nullptr)
        return kAudio_ParamError;
    if (const std::int32_t status = injectedStatus("AudioUnitInitialize"))
        return status;
    return unit->initialize();
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
    auto* unit = asUnit(inUnit);
    return unit ? unit->uninitialize() : kAudio_ParamError;
}

OSStatus AudioOutputUnitStart(AudioUnit ci) {
    auto* unit = asUnit(ci);
    if (unit == nullptr)
        return kAudio_ParamError;
    // Comes before start(), so after an injected failure the unit is still stopped and a later
    // call can start it.
    if (const std::int32_t status = injectedStatus("AudioOutputUnitStart"))
        return status;
    return unit->start();
}

OSStatus AudioOutputUnitStop(AudioUnit ci) {
    auto* unit = asUnit(ci);
    return unit ? unit->stop() : kAudio_ParamError;
}

} // extern "C"
