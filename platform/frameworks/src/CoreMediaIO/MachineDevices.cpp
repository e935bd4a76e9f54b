/*
 * Asks the platform service for its cameras and turns the JSON answer into MachineDevice records.
 * A failed request or an answer of the wrong shape gives an error and an empty list. Inside a good
 * answer, an entry that is not an object is skipped, and a text or number of the wrong type leaves
 * its default.
 */
#include "MachineDevices.hpp"

#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

namespace ostrel::platform {

using nlohmann::json;

namespace {

std::string textOf(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A negative number or a string gives 0, like a missing key.
CMIOObjectID idOf(const json& object) {
    auto found = object.find("objectID");
    return found != object.end() && found->is_number_unsigned() ? found->get<CMIOObjectID>() : 0;
}

} // namespace

OSStatus machineDevices(std::vector<MachineDevice>& devices) {
    devices.clear();
    const service::ServiceReply reply =
        service::machineRequest(service::protocol::camera::devices, service::protocol::Empty{});
    if (!reply.ok() || !reply.body.is_object())
        return kCMIOHardwareNotRunningError;
    const json list = service::protocol::camera::DeviceList::decode(reply.body).devices;
    if (!list.is_array())
        return kCMIOHardwareNotRunningError;
    for (const auto& entry : list) {
        if (!entry.is_object())
            continue;
        MachineDevice device;
        device.id = idOf(entry);
        device.uid = textOf(entry, "deviceID");
        device.name = textOf(entry, "name");
        device.model = textOf(entry, "model");
        device.manufacturer = textOf(entry, "manufacturer");
        // Read as signed 64 bits, then cut to the low 32, so -1 and 4294967295 both end as
        // 0xFFFFFFFF.
        if (auto transport = entry.find("transportType"); transport != entry.end() && transport->is_number())
            device.transportType = static_cast<std::uint32_t>(transport->get<std::int64_t>());
        for (const auto& streamEntry : entry.value("streams", json::array())) {
            if (!streamEntry.is_object())
                continue;
            MachineStream stream{idOf(streamEntry), textOf(streamEntry, "streamID"),
                                 textOf(streamEntry, "name"), textOf(streamEntry, "direction") == "sink"};
            // Compared at 64 bits before narrowing, or 4294967297 would pass as 1. 1024 is kept;
            // 1025 leaves 0, for which machineCopyBufferQueue uses its default capacity.
            if (auto size = streamEntry.find("sinkBufferQueueSize");
                size != streamEntry.end() && size->is_number_unsigned() && size->get<std::uint64_t>() <= 1024)
                stream.sinkQueueSize = size->get<std::uint32_t>();
            device.streams.push_back(std::move(stream));
        }
        devices.push_back(std::move(device));
    }
    return kCMIOHardwareNoError;
}

} // namespace ostrel::platform
