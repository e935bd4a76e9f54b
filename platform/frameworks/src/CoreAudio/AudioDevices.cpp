// The audio hardware interface: the system object's device list and UID
// translation, the devices' and streams' properties, answered from the
// device records of this process's world's backend (AudioDeviceBackend.hpp).
#include "AudioDeviceBackend.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel::platform {

// Asks for the world kind on each call and keeps no choice of its own, so the functions below
// reach their devices through here without knowing which world they serve.
AudioDeviceBackend& audioDeviceBackend() {
    return worldKind() == WorldKind::inProcess ? worldAudioDevices() : machineAudioDevices();
}

namespace {

using Device = AudioDeviceRecord;
using Stream = AudioStreamRecord;

// Gives the fault injection a readable name for the selectors listed here; any other selector
// becomes an empty string, so a new one that needs its name passed on must be added.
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

// The result points into `devices`, so it is good only while that vector lives unchanged. Null
// means no device has the ID.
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
OSStatus translateUID(const std::vector<Device>& devices, UInt32 qualifierSize, const void* qualifier,
                      UInt32* ioDataSize, void* outData) {
    // The output buffer may be larger than one ID, but the qualifier must be exactly one
    // reference, since its bytes are read as a pointer below.
    if (*ioDataSize < sizeof(AudioObjectID) || qualifierSize != sizeof(CFStringRef))
        return kAudioHardwareBadPropertySizeError;
    // Copied with memcpy, which needs no alignment of the caller's buffer. A null qualifier leaves
    // the reference null and is refused by the next test.
    CFStringRef uid = nullptr;
    if (qualifier != nullptr)
        std::memcpy(&uid, qualifier, sizeof uid);
    if (uid == nullptr || CFGetTypeID(uid) != CFStringGetTypeID())
        return kAudioHardwareIllegalOperationError;
    // Asked only after the arguments have passed, so a malformed call gets its own error even when
    // translation as a whole fails.
    if (audioDeviceBackend().uidTranslationFails())
        return kAudioHardwareUnspecifiedError;
    // Stays the unknown object when the loop finds no match, and is then written out with a
    // success status.
    AudioObjectID found = kAudioObjectUnknown;
    for (const auto& device : devices) {
        CFStringRef candidate =
            CFStringCreateWithCString(kCFAllocatorDefault, device.uid.c_str(), kCFStringEncodingUTF8);
        // The options of 0 ask for a plain comparison, so upper and lower case differ. The first
        // matching device wins.
        const bool same = CFStringCompare(uid, candidate, 0) == kCFCompareEqualTo;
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

// Looks through the streams of each device in turn. `owner` is written only on a match, so a
// caller must set it beforehand if it reads it after a null result.
const Stream* findStream(const std::vector<Device>& devices, AudioObjectID id, const Device** owner) {
    for (const auto& device : devices)
        for (const auto& stream : device.streams)
            if (stream.id == id) {
                *owner = &device;
                return &stream;
            }
    return nullptr;
}

// One property's value: a text (handed out as a new CFString), a fixed
// value of some bytes, or a list of object IDs (read as far as it fits).
struct PropertyValue {
    // The kind decides how a buffer that is too small is treated: text and fixed values are
    // refused, while a list is cut to whole entries. It also says which member holds the value,
    // `text` for a text and `bytes` for the other two.
    enum class Kind { text, fixed, list } kind = Kind::fixed;
    std::string text;
    std::vector<std::uint8_t> bytes;

    // A text counts as the size of the reference handed out, not the length of its characters.
    UInt32 size() const { return kind == Kind::text ? sizeof(CFStringRef) : UInt32(bytes.size()); }
};

PropertyValue textValue(std::string text) {
    return {PropertyValue::Kind::text, std::move(text), {}};
}

// Copies the object representation, so T must be trivially copyable and have exactly the type the
// property promises: the caller sees a size of 4 for a UInt32 and 8 for a Float64. The kind is
// left at its default, fixed.
template <class T> PropertyValue fixedValue(const T& value) {
    PropertyValue property;
    property.bytes.resize(sizeof value);
    std::memcpy(property.bytes.data(), &value, sizeof value);
    return property;
}

PropertyValue listValue(const std::vector<AudioObjectID>& ids) {
    PropertyValue property;
    property.kind = PropertyValue::Kind::list;
    property.bytes.resize(ids.size() * sizeof(AudioObjectID));
    // An empty list is a valid value of size 0; the test avoids handing memcpy the possibly null
    // pointers of empty vectors.
    if (!ids.empty())
        std::memcpy(property.bytes.data(), ids.data(), property.bytes.size());
    return property;
}

// Global and wildcard take in both directions. Otherwise the comparison matches direction to
// scope: for the input scope it is true == stream.input, for the output scope false ==
// stream.input, which picks the output streams.
bool inScope(const Stream& stream, AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeGlobal || scope == kAudioObjectPropertyScopeWildcard ||
           (scope == kAudioObjectPropertyScopeInput) == stream.input;
}

// What a device answers; the in-process world's devices know their UID and
// name only.
OSStatus deviceProperty(const Device& device, const AudioObjectPropertyAddress& address,
                        PropertyValue& value) {
    switch (address.mSelector) {
    case kAudioDevicePropertyDeviceUID:
        value = textValue(device.uid);
        return kAudioHardwareNoError;
    case kAudioObjectPropertyName:
        value = textValue(device.name);
        return kAudioHardwareNoError;
    default:
        break;
    }
    // An unpublished device has only default values in its remaining fields, so those properties
    // are reported as unknown rather than as zeros or empty texts.
    if (!device.published)
        return kAudioHardwareUnknownPropertyError;
    switch (address.mSelector) {
    case kAudioObjectPropertyManufacturer:
        value = textValue(device.manufacturer);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyModelUID:
        value = textValue(device.modelUID);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyTransportType:
        value = fixedValue(device.transportType);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyBufferFrameSize:
        value = fixedValue(device.bufferFrameSize);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceIsAlive:
        value = fixedValue(UInt32{1});
        return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        value = fixedValue(UInt32{device.canBeDefault ? 1u : 0u});
        return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        value = fixedValue(UInt32{device.canBeDefaultSystem ? 1u : 0u});
        return kAudioHardwareNoError;
    case kAudioDevicePropertyNominalSampleRate:
        value = fixedValue(device.sampleRate);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyAvailableNominalSampleRates:
        // Minimum and maximum are the same, so a device at 48000 offers the single range 48000 to
        // 48000.
        value = fixedValue(AudioValueRange{device.sampleRate, device.sampleRate});
        return kAudioHardwareNoError;
    case kAudioDevicePropertyStreams: {
        std::vector<AudioObjectID> ids;
        // The only property here that looks at the scope. A device with one input and one output
        // stream lists both IDs for the global scope and one for the input scope; no match gives
        // an empty list, not an error.
        for (const auto& stream : device.streams)
            if (inScope(stream, address.mScope))
                ids.push_back(stream.id);
        value = listValue(ids);
        return kAudioHardwareNoError;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus streamProperty(const Stream& stream, const AudioObjectPropertyAddress& address,
                        PropertyValue& value) {
    switch (address.mSelector) {
    case kAudioStreamPropertyDirection:
        value = fixedValue(UInt32{stream.input ? 1u : 0u});
        return kAudioHardwareNoError;
    case kAudioStreamPropertyStartingChannel:
        value = fixedValue(stream.startingChannel);
        return kAudioHardwareNoError;
    case kAudioStreamPropertyLatency:
        value = fixedValue(stream.latency);
        return kAudioHardwareNoError;
    // Both formats are answered from the one format in the record, so they never differ.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
        value = fixedValue(stream.format);
        return kAudioHardwareNoError;
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// The property of a device or stream among `devices`.
OSStatus objectProperty(const std::vector<Device>& devices, AudioObjectID object,
                        const AudioObjectPropertyAddress& address, PropertyValue& value) {
    // Devices are searched before streams, so an ID is tried as a stream only when no device has
    // it. An ID found in neither is a bad object, as opposed to an unknown property of a known
    // one.
    if (const Device* device = findDevice(devices, object))
        return deviceProperty(*device, address, value);
    const Device* owner = nullptr;
    if (const Stream* stream = findStream(devices, object, &owner))
        return streamProperty(*stream, address, value);
    return kAudioHardwareBadObjectError;
}

} // namespace

// A device list that cannot be had and an ID that is not in it both give false; the backend
// decides only about devices it has just listed.
bool audioDeviceAcceptsOutput(AudioObjectID device) {
    AudioDeviceBackend& backend = audioDeviceBackend();
    std::vector<Device> devices;
    if (backend.devices(devices) != kAudioHardwareNoError)
        return false;
    const Device* found = findDevice(devices, device);
    return found != nullptr && backend.acceptsOutput(*found);
}

std::optional<MachineAudioDevice> machineAudioDevice(AudioObjectID device) {
    return audioDeviceBackend().ioDevice(device);
}

} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

// A property exists when its size can be had, so any failure on that path, including an injected
// one or a failing device list, reads as false. A null address is refused there too.
Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize(object, address, 0, nullptr, &size) == kAudioHardwareNoError;
}

// The size is found by building the value through the same objectProperty call that the data call
// uses, so the two agree for the same device records. The system object's two properties are
// computed directly. The qualifier is ignored, since no size here depends on it.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32, const void*, UInt32* outDataSize) {
    if (address == nullptr || outDataSize == nullptr)
        return kAudioHardwareIllegalOperationError;
    // Must follow the null check, as it reads the selector. A nonzero status ends the call before
    // the devices are looked up and leaves the output untouched.
    if (const std::int32_t status =
            injectedStatus("AudioObjectGetPropertyDataSize", selectorName(address->mSelector)))
        return status;
    std::vector<Device> devices;
    if (const OSStatus status = audioDeviceBackend().devices(devices); status != kAudioHardwareNoError)
        return status;
    // Handled first because the system object is not among the device records, and objectProperty
    // would call it a bad object.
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
    PropertyValue value;
    if (const OSStatus status = objectProperty(devices, object, *address, value);
        status != kAudioHardwareNoError)
        return status;
    *outDataSize = value.size();
    return kAudioHardwareNoError;
}

// Runs in stages: arguments, injected status, device list, the system object, mute, then the
// device and stream properties. On entry `ioDataSize` holds the room in `outData`; on success it
// holds the bytes written. The error returns in this function leave it as it was.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                    void* outData) {
    if (address == nullptr || ioDataSize == nullptr || outData == nullptr)
        return kAudioHardwareIllegalOperationError;
    if (const std::int32_t status =
            injectedStatus("AudioObjectGetPropertyData", selectorName(address->mSelector)))
        return status;
    // Fetched anew for this call. A client that asks for the size first may therefore see a
    // different number of devices here, which the truncation of lists below allows for.
    std::vector<Device> devices;
    if (const OSStatus status = audioDeviceBackend().devices(devices); status != kAudioHardwareNoError)
        return status;
    if (object == kAudioObjectSystemObject) {
        switch (address->mSelector) {
        case kAudioHardwarePropertyTranslateUIDToDevice:
            return translateUID(devices, qualifierDataSize, qualifierData, ioDataSize, outData);
        case kAudioHardwarePropertyDevices: {
            // Only whole IDs are written: with room for 10 bytes and three devices, 10 / 4 gives 2
            // IDs and the size comes back as 8. Too little room is not an error.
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
    // Mute is held by the backend, not by the device records, so it is answered before
    // objectProperty, which does not know the selector.
    if (address->mSelector == kAudioDevicePropertyMute) {
        if (*ioDataSize < sizeof(UInt32))
            return kAudioHardwareBadPropertySizeError;
        UInt32 muted = 0;
        // The null `set` argument makes this a pure read.
        if (const OSStatus status = audioDeviceBackend().mute(object, address->mScope, nullptr, &muted);
            status != kAudioHardwareNoError)
            return status;
        std::memcpy(outData, &muted, sizeof muted);
        *ioDataSize = sizeof muted;
        return kAudioHardwareNoError;
    }
    PropertyValue value;
    if (const OSStatus status = objectProperty(devices, object, *address, value);
        status != kAudioHardwareNoError)
        return status;
    switch (value.kind) {
    case PropertyValue::Kind::text: {
        if (*ioDataSize < sizeof(CFStringRef))
            return kAudioHardwareBadPropertySizeError;
        // The new string's reference is not released here: it passes to the caller, who must
        // release it.
        CFStringRef text =
            CFStringCreateWithCString(kCFAllocatorDefault, value.text.c_str(), kCFStringEncodingUTF8);
        std::memcpy(outData, &text, sizeof text);
        *ioDataSize = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    }
    case PropertyValue::Kind::fixed:
        // A fixed value is given whole or refused, as part of a number or format would be
        // meaningless. A larger buffer is accepted and the size is lowered to what was written.
        if (*ioDataSize < value.size())
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, value.bytes.data(), value.bytes.size());
        *ioDataSize = value.size();
        return kAudioHardwareNoError;
    case PropertyValue::Kind::list: {
        // Dividing and multiplying rounds the room down to whole IDs: 10 bytes become 8, so a list
        // of three IDs (12 bytes) is cut to two.
        const UInt32 fit =
            std::min<UInt32>(*ioDataSize / sizeof(AudioObjectID) * sizeof(AudioObjectID), value.size());
        if (fit > 0)
            std::memcpy(outData, value.bytes.data(), fit);
        *ioDataSize = fit;
        return kAudioHardwareNoError;
    }
    }
    // Each kind returns in the switch above, so this is reached only by a value outside the
    // enumeration.
    return kAudioHardwareUnspecifiedError;
}

// Two selectors can be set, the stream usage of an I/O procedure and mute. Others are unknown here
// even when they can be read, so sample rate and buffer size cannot be changed through this call.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 dataSize, const void* data) {
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    // Data and size are passed on as they came; this function does not look into them.
    if (address->mSelector == kAudioDevicePropertyIOProcStreamUsage)
        return setIOProcStreamUsage(object, address->mScope, data, dataSize);
    if (address->mSelector == kAudioDevicePropertyMute) {
        // The size must match exactly, unlike when reading, where a larger buffer is accepted.
        if (data == nullptr || dataSize != sizeof(UInt32))
            return kAudioHardwareBadPropertySizeError;
        UInt32 value = 0;
        std::memcpy(&value, data, sizeof value);
        // The null `read` argument makes this a write without reading the state back.
        return audioDeviceBackend().mute(object, address->mScope, &value, nullptr);
    }
    return kAudioHardwareUnknownPropertyError;
}

} // extern "C"
