// The HAL output unit: configured through properties, it pulls audio from
// its render callback once per cycle of the device and plays what it gets
// into the current device, through the playback of this process's world
// (OutputPlayback.hpp).
#include "OutputPlayback.hpp"

#include <AudioToolbox/AudioToolbox.h>
#include <OstrelPlatform/AudioDevices.hpp>
#include <OstrelPlatform/CFRuntime.hpp>
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/Trace.hpp>
#include <OstrelPlatform/World.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace ostrel::platform {

std::unique_ptr<OutputPlayback> makeOutputPlayback() {
    return worldKind() == WorldKind::inProcess ? makeWorldPlayback() : makeMachinePlayback();
}

namespace {

// The one component this platform offers.
struct Component {
    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
};
Component halOutput;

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

class OutputUnit final : public CFObject {
public:
    OutputUnit() : CFObject(CFTypeKind::audioUnit) {}
    ~OutputUnit() override { stop(); }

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
            if (scope != kAudioUnitScope_Input || element != 0)
                return kAudioUnitErr_InvalidScope;
            if (size != sizeof(AudioStreamBasicDescription))
                return kAudioUnitErr_InvalidParameter;
            AudioStreamBasicDescription format;
            std::memcpy(&format, data, sizeof format);
            // No sample-rate or layout converter here: the unit takes the
            // device's own format, interleaved stereo float at 48 kHz.
            if (format.mFormatID != kAudioFormatLinearPCM || format.mSampleRate != outputDeviceSampleRate ||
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
            if (running_)
                return kAudioUnitErr_CannotDoInCurrentContext;
            std::memcpy(&callback_, data, sizeof callback_);
            return noErr;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
        }
    }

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
        stop();
        std::lock_guard lock(mutex_);
        initialized_ = false;
        return noErr;
    }

    OSStatus start() {
        std::lock_guard lock(mutex_);
        if (!initialized_)
            return kAudioUnitErr_Uninitialized;
        if (running_)
            return noErr;
        if (callback_.inputProc == nullptr)
            return kAudioUnitErr_NoConnection;
        auto playback = makeOutputPlayback();
        if (const OSStatus status = playback->start(callback_, device_); status != noErr)
            return status;
        playback_ = std::move(playback);
        running_ = true;
        audioDeviceRunning(device_, true);
        traceEvent("audio output started");
        return noErr;
    }

    OSStatus stop() {
        std::unique_ptr<OutputPlayback> playback;
        AudioObjectID device;
        {
            std::lock_guard lock(mutex_);
            if (!running_)
                return noErr;
            running_ = false;
            playback = std::move(playback_);
            device = device_;
        }
        // Outside the lock: the playback waits for its cycle in progress,
        // which may be calling into the unit's callback.
        playback->stop();
        audioDeviceRunning(device, false);
        traceEvent("audio output stopped");
        return noErr;
    }

private:
    std::mutex mutex_;
    bool outputEnabled_ = true;
    bool inputEnabled_ = false;
    AudioObjectID device_ = kAudioObjectUnknown;
    AudioStreamBasicDescription format_{};
    bool hasFormat_ = false;
    AURenderCallbackStruct callback_{nullptr, nullptr};
    bool initialized_ = false;
    bool running_ = false;
    std::unique_ptr<OutputPlayback> playback_; // while running
};

OutputUnit* asUnit(AudioUnit unit) {
    return cast<OutputUnit>(unit, CFTypeKind::audioUnit);
}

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
    if (inDesc == nullptr || inComponent != nullptr || !world().halOutputComponent)
        return nullptr;
    return matches(halOutput.description, *inDesc) ? reinterpret_cast<AudioComponent>(&halOutput) : nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
    if (outInstance == nullptr)
        return kAudio_ParamError;
    *outInstance = nullptr;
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
    unit->release();
    traceEvent("audio output disposed");
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
    auto* unit = asUnit(inUnit);
    if (unit == nullptr)
        return kAudio_ParamError;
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
    if (const std::int32_t status = injectedStatus("AudioOutputUnitStart"))
        return status;
    return unit->start();
}

OSStatus AudioOutputUnitStop(AudioUnit ci) {
    auto* unit = asUnit(ci);
    return unit ? unit->stop() : kAudio_ParamError;
}

} // extern "C"
