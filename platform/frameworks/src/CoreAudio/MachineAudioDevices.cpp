// The audio devices of a machine: what its audio server published to the
// machine's service. Every call asks the service, so a device is gone for
// every process as soon as its audio server is, and a machine without a
// running service answers kAudioHardwareNotRunningError.
#include "AudioDeviceBackend.hpp"

#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <algorithm>

namespace ostrel::platform {
namespace {

// Treats a null value like a missing key, so "latency": null gives the fallback 0. A value of the
// wrong type throws instead, and devices() catches that.
template <class T> T member(const nlohmann::json& object, const char* key, T otherwise) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return otherwise;
    return found->get<T>();
}

// Missing fields become 0. For the channel count that matters later: ioDevice takes 0 as a
// direction without channels.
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

// Turns one published JSON record into a device record. Missing fields get neutral defaults, but a
// device may be a default device unless its record says otherwise.
AudioDeviceRecord publishedDevice(const nlohmann::json& record) {
    AudioDeviceRecord device;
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
        AudioStreamRecord stream;
        stream.id = member<AudioObjectID>(entry, "objectID", kAudioObjectUnknown);
        // Only the exact word "input" makes an input stream; a missing or different direction
        // counts as output.
        stream.input = member<std::string>(entry, "direction", "") == "input";
        stream.startingChannel = member<UInt32>(entry, "startingChannel", 1);
        stream.latency = member<UInt32>(entry, "latency", 0);
        stream.format = formatFrom(entry.value("format", nlohmann::json::object()));
        device.streams.push_back(stream);
    }
    return device;
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged, or
// null if no device has the ID.
const AudioDeviceRecord* findDevice(const std::vector<AudioDeviceRecord>& devices, AudioObjectID id) {
    for (const auto& device : devices)
        if (device.id == id)
            return &device;
    return nullptr;
}

// Holds no state of its own. Muting and the creation check go through ioDevice, which takes a new
// list from devices() each time, so an answer can differ from one call to the next.
class MachineAudioDevices final : public AudioDeviceBackend {
public:
    OSStatus devices(std::vector<AudioDeviceRecord>& devices) override {
        // Cleared first, so the caller never finds old entries next to an error status.
        devices.clear();
        const service::ServiceReply reply =
            service::machineRequest(service::protocol::audio::devices, service::protocol::Empty{});
        // Any failed reply is reported as not running, whatever status it carries.
        if (!reply.ok())
            return kAudioHardwareNotRunningError;
        try {
            for (const auto& record : service::protocol::audio::AudioDeviceList::decode(reply.body).devices)
                devices.push_back(publishedDevice(record));
        } catch (const nlohmann::json::exception&) {
            // One malformed record discards the whole list, so callers get either every device or
            // none.
            devices.clear();
            return kAudioHardwareUnspecifiedError;
        }
        return kAudioHardwareNoError;
    }

    bool uidTranslationFails() override { return false; }

    // One stream that isn't input is enough; a device without streams accepts no output.
    bool acceptsOutput(const AudioDeviceRecord& device) override {
        return std::any_of(device.streams.begin(), device.streams.end(),
                           [](const AudioStreamRecord& stream) { return !stream.input; });
    }

    // Reads or sets the mute control, depending on which pointer is given: `set` puts a value into
    // the request, `read` receives the value from the reply. The global scope is refused, as a
    // request names one direction.
    OSStatus mute(AudioObjectID device, AudioObjectPropertyScope scope, const UInt32* set,
                  UInt32* read) override {
        if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput)
            return kAudioHardwareUnknownPropertyError;
        // The request names the device by its UID, so the object ID is translated first. A failed
        // device list also ends here, as a bad object.
        const std::optional<MachineAudioDevice> found = ioDevice(device);
        if (!found)
            return kAudioHardwareBadObjectError;
        namespace audio = service::protocol::audio;
        audio::ControlRequest request{
            found->uid, "mute", scope == kAudioObjectPropertyScopeInput ? "input" : "output", std::nullopt};
        // Without this the value stays empty and the request carries no new setting.
        if (set != nullptr)
            request.value = *set;
        const service::ServiceReply reply = service::machineRequest(audio::control, request);
        if (!reply.ok())
            return reply.status == service::ServiceStatus::notRunning ? kAudioHardwareNotRunningError
                                                                      : kAudioHardwareUnknownPropertyError;
        if (read != nullptr)
            *read = service::protocol::audio::ControlValue::decode(reply.body).value;
        return kAudioHardwareNoError;
    }

    // Reduces a device to what client I/O needs. An unknown ID and an unreachable service both
    // give nullopt, so callers can't tell them apart.
    std::optional<MachineAudioDevice> ioDevice(AudioObjectID device) override {
        std::vector<AudioDeviceRecord> list;
        if (devices(list) != kAudioHardwareNoError)
            return std::nullopt;
        const AudioDeviceRecord* found = findDevice(list, device);
        if (found == nullptr)
            return std::nullopt;
        MachineAudioDevice answer{found->uid, found->bufferFrameSize, 0, 0, found->sampleRate};
        for (const auto& stream : found->streams) {
            // The first stream of each direction carries the client's I/O.
            std::uint32_t& channels = stream.input ? answer.inputChannels : answer.outputChannels;
            // Zero doubles as "none found yet": output streams of 2 and then 6 channels give 2,
            // not 8. A direction without streams stays at 0, and AudioDeviceStart then leaves it
            // off.
            if (channels == 0)
                channels = stream.format.mChannelsPerFrame;
        }
        return answer;
    }

    // Creating a procedure needs only that the device is published now; it reserves nothing, so
    // the device may be gone by the time it is started.
    OSStatus ioProcCreationStatus(AudioObjectID device) override {
        return ioDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
    }

    // The answer for a procedure whose ID is still valid but whose device can no longer be
    // described at start.
    OSStatus ioProcUnstartableStatus() override { return kAudioHardwareBadDeviceError; }
};

} // namespace

// Built on the first call; the language makes that initialisation thread-safe, so concurrent first
// callers get the same instance.
AudioDeviceBackend& machineAudioDevices() {
    static auto* instance = new MachineAudioDevices; // static destructors may still make platform calls
    return *instance;
}

} // namespace ostrel::platform
