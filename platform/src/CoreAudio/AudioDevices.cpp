// The audio hardware over the simulated world: the system object's device
// list and UID translation, and the devices' identities; in a machine also
// the published devices' properties and their streams. What an output unit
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
#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::platform {
namespace {

// These IDs belong to the in-process world alone. They must differ from each other, from
// kAudioObjectUnknown and from kAudioObjectSystemObject, because lookups, the microphone tap and
// the property calls tell objects apart by ID only.
constexpr AudioObjectID speakerDevice = 0x300;
constexpr AudioObjectID microphoneDevice = 0x301;
// Five seconds of stereo frames at 48 kHz.
constexpr std::size_t keptSamples = 5 * 48000 * 2;

// One direction of a device's audio. The defaults match what publishedDevice fills in for fields
// its record lacks.
struct Stream {
    AudioObjectID id = kAudioObjectUnknown;
    bool input = false;
    // CoreAudio counts a device's channels from 1, so the default places the stream at the first
    // channel.
    UInt32 startingChannel = 1;
    UInt32 latency = 0;
    AudioStreamBasicDescription format{};
};

// A device as CoreAudio answers for it. The in-process world's devices have
// a UID and a name only; a machine's devices carry everything their audio
// server published.
struct Device {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uid;
    std::string name;
    // Decides how far the rest of the record counts: deviceProperty answers only UID and name
    // while this is false, and audioDeviceAcceptsOutput looks at the streams only when it is true.
    bool published = false;
    std::string manufacturer;
    std::string modelUID;
    UInt32 transportType = 0;
    UInt32 bufferFrameSize = 0;
    Float64 sampleRate = 0;
    bool canBeDefault = true;
    bool canBeDefaultSystem = true;
    std::vector<Stream> streams;
};

// The speakers are there in every world and come first; the microphone follows only while the
// world says it is present. The list therefore holds one or two devices, and its order is the
// order clients see.
std::vector<Device> devicesOf(const World& w) {
    auto named = [](AudioObjectID id, std::string uid, std::string name) {
        Device device;
        device.id = id;
        device.uid = std::move(uid);
        device.name = std::move(name);
        return device;
    };
    std::vector<Device> devices{named(speakerDevice, "SimulatedSpeakers", "Simulated Speakers")};
    if (w.microphone.present)
        devices.push_back(named(microphoneDevice, microphoneDeviceUID, "Ostrel Microphone"));
    return devices;
}

// A missing key and an explicit null both give the fallback. A value of the wrong JSON type is not
// replaced: get throws a nlohmann exception, which currentDevices turns into an error for the
// whole list.
template <class T> T member(const nlohmann::json& object, const char* key, T otherwise) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return otherwise;
    return found->get<T>();
}

AudioStreamBasicDescription formatFrom(const nlohmann::json& format) {
    AudioStreamBasicDescription description{};
    description.mSampleRate = member<Float64>(format, "sampleRate", 0);
    description.mFormatID = member<UInt32>(format, "formatID", 0);
    description.mFormatFlags = member<UInt32>(format, "formatFlags", 0);
    description.mBytesPerPacket = member<UInt32>(format, "bytesPerPacket", 0);
    description.mFramesPerPacket = member<UInt32>(format, "framesPerPacket", 0);
    description.mBytesPerFrame = member<UInt32>(format, "bytesPerFrame", 0);
    description.mChannelsPerFrame = member<UInt32>(format, "channelsPerFrame", 0);
    description.mBitsPerChannel = member<UInt32>(format, "bitsPerChannel", 0);
    return description;
}

// Turns one record of the service's reply into a Device. It may throw on mistyped JSON, so it has
// to be called where nlohmann exceptions are caught, as currentDevices does.
Device publishedDevice(const nlohmann::json& record) {
    Device device;
    device.id = member<AudioObjectID>(record, "objectID", kAudioObjectUnknown);
    device.uid = member<std::string>(record, "uid", "");
    device.name = member<std::string>(record, "name", "");
    device.published = true;
    device.manufacturer = member<std::string>(record, "manufacturer", "");
    device.modelUID = member<std::string>(record, "modelUID", "");
    device.transportType = member<UInt32>(record, "transportType", 0);
    device.bufferFrameSize = member<UInt32>(record, "bufferFrameSize", 0);
    device.sampleRate = member<Float64>(record, "sampleRate", 0);
    device.canBeDefault = member<bool>(record, "canBeDefault", true);
    device.canBeDefaultSystem = member<bool>(record, "canBeDefaultSystem", true);
    for (const auto& entry : record.value("streams", nlohmann::json::array())) {
        Stream stream;
        stream.id = member<AudioObjectID>(entry, "objectID", kAudioObjectUnknown);
        // Only the exact text "input" makes an input stream; any other direction, or none, counts
        // as output.
        stream.input = member<std::string>(entry, "direction", "") == "input";
        stream.startingChannel = member<UInt32>(entry, "startingChannel", 1);
        stream.latency = member<UInt32>(entry, "latency", 0);
        // A stream published without a format keeps an all-zero description, so its channel count
        // is 0.
        stream.format = formatFrom(entry.value("format", nlohmann::json::object()));
        device.streams.push_back(stream);
    }
    return device;
}

// The devices a call sees, with the status of finding them out. In a
// machine every call asks the service, so a device is gone for every process
// as soon as its audio server is.
OSStatus currentDevices(const World& w, std::vector<Device>& devices) {
    if (!service::machineServiceConfigured()) {
        devices = devicesOf(w);
        return kAudioHardwareNoError;
    }
    // Emptied before the request so that a failure leaves the caller with no devices instead of
    // those from an earlier call.
    devices.clear();
    const service::ServiceReply reply =
        service::machineRequest(service::protocol::audio::devices, service::protocol::Empty{});
    if (!reply.ok())
        return kAudioHardwareNotRunningError;
    try {
        for (const auto& record : service::protocol::audio::AudioDeviceList::decode(reply.body).devices)
            devices.push_back(publishedDevice(record));
    } catch (const nlohmann::json::exception&) {
        // A bad record may turn up after good ones were already added. Dropping them all means a
        // caller gets either the complete list or none, never a part.
        devices.clear();
        return kAudioHardwareUnspecifiedError;
    }
    return kAudioHardwareNoError;
}

// Spells out the selectors that the fault injection in the two property getters can tell apart;
// the others share the default answer.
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

// Records what is played into the microphone device. One mutex guards both the samples and the
// counters, so audio can arrive on one thread while another waits for it or copies it.
class MicrophoneTap {
public:
    static MicrophoneTap& shared() {
        // Allocated once and never deleted, so the tap outlives static destruction and can still
        // be called while the process exits.
        static MicrophoneTap* instance = new MicrophoneTap;
        return *instance;
    }
    // Samples are interleaved stereo, so the caller must supply frames * 2 floats: 512 frames
    // append 1024 samples.
    void received(const float* samples, std::uint32_t frames) {
        {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), samples, samples + frames * 2);
            // Trims from the front so the newest audio stays. With the buffer full at 480000
            // samples, another 1024 make 481024 and the oldest 1024 are dropped. framesRendered is
            // not trimmed and goes on counting everything since the last reset.
            while (samples_.size() > keptSamples)
                samples_.pop_front();
            activity_.framesRendered += frames;
        }
        // Notified after the lock is released, so a woken waiter does not immediately block on the
        // mutex again.
        changed_.notify_all();
    }
    void running(bool value) {
        std::lock_guard lock(mutex_);
        activity_.outputUnitRunning = value;
    }
    // Samples and counters are cleared under one lock, so no reader finds old audio beside fresh
    // counters.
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
        // The caller gets its own copy, in order from oldest to newest, which later audio does not
        // change.
        return {samples_.begin(), samples_.end()};
    }
    // The frame count is a total since the last reset, not an addition: with 1000 frames already
    // received, waiting for 1500 needs 500 more. The condition is tested before sleeping, so a
    // total already reached returns true at once; false means the time ran out first.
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

// Initializing this constant is what hooks the tap to the world's reset, during static
// initialization and without any explicit setup call. Without it, audio from one world would carry
// over into the next.
const bool registered = [] {
    onWorldReset([] { MicrophoneTap::shared().reset(); });
    return true;
}();

// The pointer refers into the given vector, so it is valid only while that vector lives and is not
// changed. Null means no device has the ID.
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
    // The answer needs room for at least one ID, while the qualifier must be exactly the size of a
    // string reference, since it is copied as one below.
    if (*ioDataSize < sizeof(AudioObjectID) || qualifierSize != sizeof(CFStringRef))
        return kAudioHardwareBadPropertySizeError;
    CFStringRef uid = nullptr;
    if (qualifier != nullptr)
        std::memcpy(&uid, qualifier, sizeof uid);
    // A null qualifier leaves uid null. The null test has to come first, because CFGetTypeID must
    // not be given a null reference.
    if (uid == nullptr || CFGetTypeID(uid) != CFStringGetTypeID())
        return kAudioHardwareIllegalOperationError;
    // The simulated failure applies to the in-process world only; in a machine the flag is
    // ignored.
    if (w.uidTranslationFails && !service::machineServiceConfigured())
        return kAudioHardwareUnspecifiedError;
    AudioObjectID found = kAudioObjectUnknown;
    for (const auto& device : devices) {
        CFStringRef candidate =
            CFStringCreateWithCString(kCFAllocatorDefault, device.uid.c_str(), kCFStringEncodingUTF8);
        // Compared without options, so the UID must match exactly, including case.
        const bool same = CFStringCompare(uid, candidate, 0) == kCFCompareEqualTo;
        // The created string is owned here and is released before the match is acted on, so
        // leaving the loop early does not leak it.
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

// On a match, owner is set to the device that holds the stream; otherwise it is left as the caller
// had it. Both pointers refer into the given vector and last no longer than it does.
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
    // The kind decides which member counts: text for a string, bytes for a fixed value or a list.
    // It also decides how a short buffer is treated when the value is handed out.
    enum class Kind { text, fixed, list } kind = Kind::fixed;
    std::string text;
    std::vector<std::uint8_t> bytes;

    // For a text this is the size of the reference handed out, not the length of the string, so a
    // size query needs no CFString.
    UInt32 size() const { return kind == Kind::text ? sizeof(CFStringRef) : UInt32(bytes.size()); }
};

PropertyValue textValue(std::string text) {
    return {PropertyValue::Kind::text, std::move(text), {}};
}

// Copies the value's raw bytes, so T must be trivially copyable, and its exact type sets the
// property's size: a UInt32 gives 4 bytes, a Float64 gives 8.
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
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!ids.empty())
        std::memcpy(property.bytes.data(), ids.data(), property.bytes.size());
    return property;
}

// Global and wildcard take in streams of both directions. For the rest, the input scope matches
// input streams and any other scope matches output streams, since both sides of the comparison are
// then false.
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
    // The in-process world's devices stop here. Without this check they would answer the
    // properties below with the defaults of fields nobody filled in.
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
        // Being in the list is what makes a device alive. One whose server is gone is no longer
        // found, so objectProperty reports a bad object before this is reached.
        value = fixedValue(UInt32{1});
        return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        // CoreAudio's flags are UInt32, not bool; the type matters because fixedValue takes the
        // property's size from it.
        value = fixedValue(UInt32{device.canBeDefault ? 1u : 0u});
        return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        value = fixedValue(UInt32{device.canBeDefaultSystem ? 1u : 0u});
        return kAudioHardwareNoError;
    case kAudioDevicePropertyNominalSampleRate:
        value = fixedValue(device.sampleRate);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyAvailableNominalSampleRates:
        // The device has a single rate, given as one range whose ends are equal: 48000 is answered
        // as 48000 to 48000.
        value = fixedValue(AudioValueRange{device.sampleRate, device.sampleRate});
        return kAudioHardwareNoError;
    // The one device property here that depends on the scope. Stream IDs keep their published
    // order, and a scope without streams gives an empty list, not an error.
    case kAudioDevicePropertyStreams: {
        std::vector<AudioObjectID> ids;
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
        // CoreAudio's convention for the direction is 1 for input and 0 for output.
        value = fixedValue(UInt32{stream.input ? 1u : 0u});
        return kAudioHardwareNoError;
    case kAudioStreamPropertyStartingChannel:
        value = fixedValue(stream.startingChannel);
        return kAudioHardwareNoError;
    case kAudioStreamPropertyLatency:
        value = fixedValue(stream.latency);
        return kAudioHardwareNoError;
    // Both formats are answered from the one published description, so a client sees no difference
    // between them.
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
    // Devices are searched before streams, so a device would win if an ID were used for both. The
    // system object is in neither and must be handled by the caller beforehand.
    if (const Device* device = findDevice(devices, object))
        return deviceProperty(*device, address, value);
    const Device* owner = nullptr;
    if (const Stream* stream = findStream(devices, object, &owner))
        return streamProperty(*stream, address, value);
    return kAudioHardwareBadObjectError;
}

// The device's mute of a scope, set (when `set` is given) and read by its
// audio server. Only a machine's devices have one here.
OSStatus machineMute(AudioObjectID device, AudioObjectPropertyScope scope, const UInt32* set,
                     UInt32* read = nullptr);

} // namespace

// Any failure to find the device counts as not accepting output. A published device needs at least
// one output stream; in the world the speakers always accept, and the microphone only while it is
// selectable.
bool audioDeviceAcceptsOutput(AudioObjectID device) {
    const World w = world();
    std::vector<Device> devices;
    if (currentDevices(w, devices) != kAudioHardwareNoError)
        return false;
    const Device* found = findDevice(devices, device);
    if (found == nullptr)
        return false;
    if (found->published)
        return std::any_of(found->streams.begin(), found->streams.end(),
                           [](const Stream& stream) { return !stream.input; });
    return device != microphoneDevice || w.microphone.selectable;
}

// An empty answer covers several cases: no machine, a failed device list or an unknown ID. A
// caller that must tell them apart has to check for the machine itself, as machineMute does.
std::optional<MachineAudioDevice> machineAudioDevice(AudioObjectID device) {
    if (!service::machineServiceConfigured())
        return std::nullopt;
    std::vector<Device> devices;
    if (currentDevices(world(), devices) != kAudioHardwareNoError)
        return std::nullopt;
    const Device* found = findDevice(devices, device);
    if (found == nullptr)
        return std::nullopt;
    MachineAudioDevice answer{found->uid, found->bufferFrameSize, 0, 0, found->sampleRate};
    for (const auto& stream : found->streams) {
        // The first stream of each direction carries the client's I/O.
        std::uint32_t& channels = stream.input ? answer.inputChannels : answer.outputChannels;
        // Zero means no channels have been recorded for this direction yet. Output streams of 2
        // and then 6 channels give 2; a first stream with 0 channels would leave the place to the
        // next one.
        if (channels == 0)
            channels = stream.format.mChannelsPerFrame;
    }
    return answer;
}

namespace {

// Defined here, after its declaration above, because it relies on machineAudioDevice, which lies
// outside the unnamed namespace. One function serves both ways: a non-null set writes, a non-null
// read receives the value.
OSStatus machineMute(AudioObjectID device, AudioObjectPropertyScope scope, const UInt32* set, UInt32* read) {
    // Mute belongs to one direction, so the global and wildcard scopes are refused before the
    // service is asked.
    if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput)
        return kAudioHardwareUnknownPropertyError;
    // The control request names the device by UID, so the ID must first be resolved, which itself
    // asks the service for the device list.
    const std::optional<MachineAudioDevice> found = machineAudioDevice(device);
    if (!found)
        return service::machineServiceConfigured() ? kAudioHardwareBadObjectError
                                                   : kAudioHardwareUnknownPropertyError;
    namespace audio = service::protocol::audio;
    audio::ControlRequest request{found->uid, "mute",
                                  scope == kAudioObjectPropertyScopeInput ? "input" : "output", std::nullopt};
    // The value stays empty for a read; filling it in is what makes the request a change.
    if (set != nullptr)
        request.value = *set;
    const service::ServiceReply reply = service::machineRequest(audio::control, request);
    // The service can stop between the lookup and this request, and that is reported as not
    // running. Any other refusal is presented as the device having no such property.
    if (!reply.ok())
        return reply.status == service::ServiceStatus::notRunning ? kAudioHardwareNotRunningError
                                                                  : kAudioHardwareUnknownPropertyError;
    if (read != nullptr)
        *read = audio::ControlValue::decode(reply.body).value;
    return kAudioHardwareNoError;
}

} // namespace

// Audio for any other device is dropped here, so the kept samples and the frame count concern the
// microphone alone.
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

// Whatever makes the size query fail makes the answer no: an unknown object or selector, a null
// address, an injected fault or a stopped service.
Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize(object, address, 0, nullptr, &size) == kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32, const void*, UInt32* outDataSize) {
    if (address == nullptr || outDataSize == nullptr)
        return kAudioHardwareIllegalOperationError;
    // Injection comes before any lookup, so a fault can be forced even for objects that do not
    // exist. Zero means nothing was injected and the call goes on.
    if (const std::int32_t status =
            injectedStatus("AudioObjectGetPropertyDataSize", selectorName(address->mSelector)))
        return status;
    const World w = world();
    std::vector<Device> devices;
    // The list is fetched before the object is looked at, so without a running service even the
    // system object answers with the not-running error.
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
    // Builds the whole value just to measure it, through the same path as
    // AudioObjectGetPropertyData, so the two agree as long as the devices stay the same between
    // the calls.
    PropertyValue value;
    if (const OSStatus status = objectProperty(devices, object, *address, value);
        status != kAudioHardwareNoError)
        return status;
    *outDataSize = value.size();
    return kAudioHardwareNoError;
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
            // A short buffer is not an error: it gets as many whole IDs as fit, and ioDataSize
            // reports what was written. Room for 10 bytes with two devices gives 10 / 4 = 2 IDs;
            // room for 4 gives only the first.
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
    // Handled apart from the other properties because the value is not in the device list: the
    // audio server must be asked for it on each read.
    if (address->mSelector == kAudioDevicePropertyMute) {
        if (*ioDataSize < sizeof(UInt32))
            return kAudioHardwareBadPropertySizeError;
        // Read into a local first, so a failed request leaves the caller's buffer and size as they
        // were.
        UInt32 muted = 0;
        if (const OSStatus status = machineMute(object, address->mScope, nullptr, &muted);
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
        // Checked before the string is created, so a buffer that is too small leaves no string
        // behind to release.
        if (*ioDataSize < sizeof(CFStringRef))
            return kAudioHardwareBadPropertySizeError;
        CFStringRef text =
            CFStringCreateWithCString(kCFAllocatorDefault, value.text.c_str(), kCFStringEncodingUTF8);
        // The new string's reference passes to the caller, who has to release it.
        std::memcpy(outData, &text, sizeof text);
        *ioDataSize = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    }
    case PropertyValue::Kind::fixed:
        // Unlike a list, a fixed value is never cut short: the buffer must hold all of it. A
        // larger buffer is fine, and the size is then lowered to what was written.
        if (*ioDataSize < value.size())
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, value.bytes.data(), value.bytes.size());
        *ioDataSize = value.size();
        return kAudioHardwareNoError;
    case PropertyValue::Kind::list: {
        // Dividing and multiplying rounds the buffer down to whole IDs before it is compared with
        // the value: 10 bytes become 10 / 4 * 4 = 8, so no ID is cut in half.
        const UInt32 fit =
            std::min<UInt32>(*ioDataSize / sizeof(AudioObjectID) * sizeof(AudioObjectID), value.size());
        if (fit > 0)
            std::memcpy(outData, value.bytes.data(), fit);
        *ioDataSize = fit;
        return kAudioHardwareNoError;
    }
    }
    return kAudioHardwareUnspecifiedError;
}

// Only stream usage and mute can be set. Unlike the getters, this consults neither the injected
// faults nor the device list itself; machineMute does its own lookup.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 dataSize, const void* data) {
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    // A stream usage value varies in length with the number of streams, so its size is passed
    // along instead of being compared with a fixed one here.
    if (address->mSelector == kAudioDevicePropertyIOProcStreamUsage)
        return setIOProcStreamUsage(object, address->mScope, data, dataSize);
    if (address->mSelector == kAudioDevicePropertyMute) {
        // Setting demands exactly four bytes, whereas reading the mute accepts any buffer of at
        // least that size.
        if (data == nullptr || dataSize != sizeof(UInt32))
            return kAudioHardwareBadPropertySizeError;
        UInt32 value = 0;
        std::memcpy(&value, data, sizeof value);
        // No place for a result is given, so the reply's body is not decoded and only the status
        // comes back.
        return machineMute(object, address->mScope, &value);
    }
    return kAudioHardwareUnknownPropertyError;
}

} // extern "C"
