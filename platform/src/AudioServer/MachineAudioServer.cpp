/*
 * Loads the audio plug-ins of a machine's folder and publishes their devices to the platform
 * service as JSON. Starting describes every device before it contacts the service, so a
 * description that throws publishes nothing. Stopping replaces the published list with an empty
 * one, and only does so after a start that the service accepted.
 */
#include <OstrelAudioServer/MachineAudioServer.hpp>

#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

namespace ostrel::platform::audioserver {

using nlohmann::json;

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

json formatDescription(const AudioStreamBasicDescription& format) {
    return {{"sampleRate", format.mSampleRate},
            {"formatID", format.mFormatID},
            {"formatFlags", format.mFormatFlags},
            {"bytesPerPacket", format.mBytesPerPacket},
            {"framesPerPacket", format.mFramesPerPacket},
            {"bytesPerFrame", format.mBytesPerFrame},
            {"channelsPerFrame", format.mChannelsPerFrame},
            {"bitsPerChannel", format.mBitsPerChannel}};
}

// A property the device may not have, such as a model UID it leaves empty.
template <class Read> void addIfReadable(json& record, const char* key, Read read) {
    // Only AudioServerError counts as a missing property; other exceptions reach the caller.
    try {
        // The right side is evaluated before record[key], so a failed read leaves the key out
        // instead of adding a null.
        record[key] = read();
    } catch (const AudioServerError&) {
    }
}

} // namespace

std::filesystem::path machinePlugInFolder(const std::filesystem::path& root) {
    return root / "Library" / "Audio" / "Plug-Ins" / "HAL";
}

// Identity, name, rate and buffer size are required, and an error while reading them leaves this
// function. The properties added through addIfReadable are optional, so readers of the record must
// expect their keys to be absent.
json machineDescription(Device& device) {
    PlugIn& plugIn = device.plugIn();
    const AudioObjectID id = device.objectID();
    json record = {{"uid", device.uid()},
                   {"name", plugIn.getString(id, global(kAudioObjectPropertyName))},
                   {"sampleRate", device.sampleRate()},
                   {"bufferFrameSize", device.bufferFrameSize()},
                   {"plugIn", plugIn.info().identifier}};
    addIfReadable(record, "manufacturer",
                  [&] { return plugIn.getString(id, global(kAudioObjectPropertyManufacturer)); });
    addIfReadable(record, "modelUID",
                  [&] { return plugIn.getString(id, global(kAudioDevicePropertyModelUID)); });
    addIfReadable(record, "transportType",
                  [&] { return plugIn.get<UInt32>(id, global(kAudioDevicePropertyTransportType)); });
    addIfReadable(record, "canBeDefault", [&] {
        return plugIn.get<UInt32>(id, global(kAudioDevicePropertyDeviceCanBeDefaultDevice)) != 0;
    });
    addIfReadable(record, "canBeDefaultSystem", [&] {
        return plugIn.get<UInt32>(id, global(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice)) != 0;
    });
    json streams = json::array();
    for (AudioObjectID stream : plugIn.getArray<AudioObjectID>(id, global(kAudioDevicePropertyStreams))) {
        // The virtual format is the one clients exchange samples in, as opposed to the physical
        // format of the hardware.
        const auto format =
            plugIn.get<AudioStreamBasicDescription>(stream, global(kAudioStreamPropertyVirtualFormat));
        // Core Audio reports direction 1 for input and 0 for output; the starting channel is the
        // device channel, counted from 1, that the stream's first channel maps to.
        streams.push_back(
            {{"direction",
              plugIn.get<UInt32>(stream, global(kAudioStreamPropertyDirection)) == 1 ? "input" : "output"},
             {"channels", format.mChannelsPerFrame},
             {"startingChannel", plugIn.get<UInt32>(stream, global(kAudioStreamPropertyStartingChannel))},
             {"latency", plugIn.get<UInt32>(stream, global(kAudioStreamPropertyLatency))},
             {"format", formatDescription(format)}});
    }
    record["streams"] = std::move(streams);
    return record;
}

MachineAudioServer::MachineAudioServer(std::filesystem::path root)
    : root_(std::move(root)), folder_(machinePlugInFolder(root_)) {}

// Withdraws the devices if the owner has not; after an earlier stop this does nothing.
MachineAudioServer::~MachineAudioServer() {
    stop("its owner went");
}

// Throws AudioServerError when the service cannot be reached or refuses the devices. In both cases
// publishing_ is not set, so a later stop has nothing to withdraw.
void MachineAudioServer::start(std::function<void()> serviceGone) {
    // Made on first start so that whoever installs a plug-in finds the place.
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    plugInsLoaded_ = server_.loadPlugIns(folder_);

    json devices = json::array();
    // Emptied first so that a repeated start does not add the same identifiers twice.
    published_ = json::array();
    for (Device* device : server_.devices()) {
        devices.push_back(machineDescription(*device));
        published_.push_back(device->uid());
    }
    service::ServiceStatus status;
    std::string error;
    auto connection = service::machineConnection(status, error);
    if (!connection)
        throw AudioServerError("cannot reach the platform service of the machine at " + root_.string() +
                               ": " + error);
    // Installed before the request so that a service lost during publication is noticed too.
    // Messages from the service are ignored; only its loss matters here.
    connection->setEventHandler([](service::Message) {}, std::move(serviceGone));
    const service::ServiceReply reply = connection->request("audio.publish", {{"devices", devices}});
    if (!reply.ok())
        throw AudioServerError("the platform service refused the audio devices: " + reply.error);
    publishing_ = true;
    writeSystemLog("audio", "audio server serving " + std::to_string(published_.size()) + " device(s) of " +
                                std::to_string(plugInsLoaded_) + " plug-in(s) from " + folder_.string());
}

void MachineAudioServer::stop(const std::string& reason) {
    if (!publishing_)
        return;
    // Cleared before the request, so the destructor does not withdraw again after an explicit
    // stop.
    publishing_ = false;
    writeSystemLog("audio", "audio server ending: " + reason);
    // Withdrawn before the devices stop, so no process picks one that is going.
    service::machineRequest("audio.publish", {{"devices", json::array()}});
}

} // namespace ostrel::platform::audioserver
