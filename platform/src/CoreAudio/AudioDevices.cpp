// The audio hardware over the simulated world: the system object's device
// list and UID translation, and the devices' identities. What an output unit
// plays into the Ostrel microphone is kept (the last few seconds) so tests
// can compare it with what they fed. In a machine (OSTREL_PLATFORM_ROOT set)
// the world has no part: no device exists until the machine's audio server
// publishes one, and a machine without a running service answers
// kAudioHardwareNotRunningError.
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/AudioDevices.hpp>
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/World.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::platform {
namespace {

constexpr AudioObjectID speakerDevice = 0x300;
constexpr AudioObjectID microphoneDevice = 0x301;
// Five seconds of stereo frames at 48 kHz.
constexpr std::size_t keptSamples = 5 * 48000 * 2;

struct Device {
    AudioObjectID id;
    const char* uid;
    const char* name;
};

std::vector<Device> devicesOf(const World& w) {
    std::vector<Device> devices{{speakerDevice, "SimulatedSpeakers", "Simulated Speakers"}};
    if (w.microphone.present)
        devices.push_back({microphoneDevice, microphoneDeviceUID, "Ostrel Microphone"});
    return devices;
}

// The devices a call sees, with the status of finding them out.
OSStatus currentDevices(const World& w, std::vector<Device>& devices) {
    if (!service::machineServiceConfigured()) {
        devices = devicesOf(w);
        return kAudioHardwareNoError;
    }
    devices.clear();
    // No audio server publishes devices to the machine yet; the service
    // still has to be there for the hardware to answer at all.
    return service::machineRequest("ping").ok() ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
}

const char* selectorName(AudioObjectPropertySelector selector) {
    switch (selector) {
    case kAudioHardwarePropertyTranslateUIDToDevice:
        return "kAudioHardwarePropertyTranslateUIDToDevice";
    case kAudioHardwarePropertyDevices:
        return "kAudioHardwarePropertyDevices";
    case kAudioDevicePropertyDeviceUID:
        return "kAudioDevicePropertyDeviceUID";
    case kAudioObjectPropertyName:
        return "kAudioObjectPropertyName";
    default:
        return "";
    }
}

class MicrophoneTap {
public:
    static MicrophoneTap& shared() {
        static MicrophoneTap* instance = new MicrophoneTap;
        return *instance;
    }
    void received(const float* samples, std::uint32_t frames) {
        {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), samples, samples + frames * 2);
            while (samples_.size() > keptSamples)
                samples_.pop_front();
            activity_.framesRendered += frames;
        }
        changed_.notify_all();
    }
    void running(bool value) {
        std::lock_guard lock(mutex_);
        activity_.outputUnitRunning = value;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        samples_.clear();
        activity_ = {};
    }
    testing::MicrophoneActivity activity() {
        std::lock_guard lock(mutex_);
        return activity_;
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex_);
        return {samples_.begin(), samples_.end()};
    }
    bool waitFor(std::uint64_t frames, int timeoutMilliseconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                                 [&] { return activity_.framesRendered >= frames; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<float> samples_;
    testing::MicrophoneActivity activity_;
};

const bool registered = [] {
    onWorldReset([] { MicrophoneTap::shared().reset(); });
    return true;
}();

const Device* findDevice(const std::vector<Device>& devices, AudioObjectID id) {
    for (const auto& device : devices) {
        if (device.id == id)
            return &device;
    }
    return nullptr;
}

// The UID comes in as the qualifier, a CFStringRef; the answer is one
// AudioObjectID. An unknown UID is not an error: the answer is then the
// unknown object.
OSStatus translateUID(const World& w, const std::vector<Device>& devices, UInt32 qualifierSize,
                      const void* qualifier, UInt32* ioDataSize, void* outData) {
    if (*ioDataSize < sizeof(AudioObjectID) || qualifierSize != sizeof(CFStringRef))
        return kAudioHardwareBadPropertySizeError;
    CFStringRef uid = nullptr;
    if (qualifier != nullptr)
        std::memcpy(&uid, qualifier, sizeof uid);
    if (uid == nullptr || CFGetTypeID(uid) != CFStringGetTypeID())
        return kAudioHardwareIllegalOperationError;
    if (w.uidTranslationFails && !service::machineServiceConfigured())
        return kAudioHardwareUnspecifiedError;
    AudioObjectID found = kAudioObjectUnknown;
    for (const auto& device : devices) {
        CFStringRef candidate =
            CFStringCreateWithCString(kCFAllocatorDefault, device.uid, kCFStringEncodingUTF8);
        const bool same = CFStringCompare(uid, candidate, CFStringCompareFlags(0)) == kCFCompareEqualTo;
        CFRelease(candidate);
        if (same) {
            found = device.id;
            break;
        }
    }
    std::memcpy(outData, &found, sizeof found);
    *ioDataSize = sizeof found;
    return kAudioHardwareNoError;
}

} // namespace

bool audioDeviceAcceptsOutput(AudioObjectID device) {
    const World w = world();
    std::vector<Device> devices;
    if (currentDevices(w, devices) != kAudioHardwareNoError || findDevice(devices, device) == nullptr)
        return false;
    return device != microphoneDevice || w.microphone.selectable;
}

void audioDeviceReceived(AudioObjectID device, const float* samples, std::uint32_t frames) {
    if (device == microphoneDevice)
        MicrophoneTap::shared().received(samples, frames);
}

void audioDeviceRunning(AudioObjectID device, bool running) {
    if (device == microphoneDevice)
        MicrophoneTap::shared().running(running);
}

namespace testing {
MicrophoneActivity microphoneActivity() {
    return MicrophoneTap::shared().activity();
}
bool waitForMicrophoneFrames(std::uint64_t frames, int timeoutMilliseconds) {
    return MicrophoneTap::shared().waitFor(frames, timeoutMilliseconds);
}
std::vector<float> microphoneSamples() {
    return MicrophoneTap::shared().samples();
}
} // namespace testing

} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize(object, address, 0, nullptr, &size) == kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32, const void*, UInt32* outDataSize) {
    if (address == nullptr || outDataSize == nullptr)
        return kAudioHardwareIllegalOperationError;
    if (const std::int32_t status =
            injectedStatus("AudioObjectGetPropertyDataSize", selectorName(address->mSelector)))
        return status;
    const World w = world();
    std::vector<Device> devices;
    if (const OSStatus status = currentDevices(w, devices); status != kAudioHardwareNoError)
        return status;
    if (object == kAudioObjectSystemObject) {
        switch (address->mSelector) {
        case kAudioHardwarePropertyDevices:
            *outDataSize = static_cast<UInt32>(devices.size() * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        case kAudioHardwarePropertyTranslateUIDToDevice:
            *outDataSize = sizeof(AudioObjectID);
            return kAudioHardwareNoError;
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }
    if (findDevice(devices, object) == nullptr)
        return kAudioHardwareBadObjectError;
    if (address->mSelector == kAudioDevicePropertyDeviceUID ||
        address->mSelector == kAudioObjectPropertyName) {
        *outDataSize = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                    void* outData) {
    if (address == nullptr || ioDataSize == nullptr || outData == nullptr)
        return kAudioHardwareIllegalOperationError;
    if (const std::int32_t status =
            injectedStatus("AudioObjectGetPropertyData", selectorName(address->mSelector)))
        return status;
    const World w = world();
    std::vector<Device> devices;
    if (const OSStatus status = currentDevices(w, devices); status != kAudioHardwareNoError)
        return status;
    if (object == kAudioObjectSystemObject) {
        switch (address->mSelector) {
        case kAudioHardwarePropertyTranslateUIDToDevice:
            return translateUID(w, devices, qualifierDataSize, qualifierData, ioDataSize, outData);
        case kAudioHardwarePropertyDevices: {
            const std::size_t fit =
                std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID), devices.size());
            for (std::size_t i = 0; i < fit; ++i)
                std::memcpy(static_cast<char*>(outData) + i * sizeof(AudioObjectID), &devices[i].id,
                            sizeof(AudioObjectID));
            *ioDataSize = static_cast<UInt32>(fit * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }
    const Device* device = findDevice(devices, object);
    if (device == nullptr)
        return kAudioHardwareBadObjectError;
    if (address->mSelector != kAudioDevicePropertyDeviceUID && address->mSelector != kAudioObjectPropertyName)
        return kAudioHardwareUnknownPropertyError;
    if (*ioDataSize < sizeof(CFStringRef))
        return kAudioHardwareBadPropertySizeError;
    CFStringRef text = CFStringCreateWithCString(
        kCFAllocatorDefault, address->mSelector == kAudioDevicePropertyDeviceUID ? device->uid : device->name,
        kCFStringEncodingUTF8);
    std::memcpy(outData, &text, sizeof text);
    *ioDataSize = sizeof(CFStringRef);
    return kAudioHardwareNoError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32, const void*) {
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    return kAudioHardwareUnknownPropertyError;
}

} // extern "C"
