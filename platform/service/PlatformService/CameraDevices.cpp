/*
 * Checks what camera extensions publish, turns it into typed records with numeric object IDs for
 * devices and streams, and answers lookups by those IDs or by an extension's own stream ID. A
 * publication is parsed in full before the shared registry receives it, and the registry then
 * calls back to assign the IDs with the device's earlier record at hand. The lookups and the
 * device list read the registry's records directly, so they show its present state. One instance
 * serves the publish and list methods and the end of connections, and is shared with the stream
 * methods.
 */
#include "CameraDevices.hpp"

#include "CameraStreams.hpp"

#include <memory>
#include <stdexcept>

namespace ostrel::platform::service {

using nlohmann::json;
namespace camera = protocol::camera;

// The registry identifies a device by deviceID. The callback builds the event for subscribers:
// publishing and removal carry the same body, the pid and the device IDs, and differ only in the
// message name.
CameraDeviceRegistry::CameraDeviceRegistry(PlatformService& service)
    : registry_(
          service, &Device::deviceID, {"cmio", "device", "ID", "extension"}, std::string(camera::topic),
          [](bool published, int pid, std::vector<std::string> deviceIDs) {
              return protocol::eventMessage(published ? camera::devicesPublished : camera::devicesRemoved,
                                            {pid, std::move(deviceIDs)});
          },
          0x1000) {}

// Copies one device map into a Device and throws at the first member that does not fit. Members
// not read here are dropped, since list() rebuilds its answer from the typed fields. The object
// IDs stay 0 until assignObjectIDs runs.
CameraDeviceRegistry::Device CameraDeviceRegistry::parseDevice(const json& object) const {
    if (!object.is_object())
        throw std::invalid_argument("a published device must be a map");
    Device device;
    device.deviceID = registry_.text(object, "deviceID", true);
    // A device ID that is present but empty is refused as well, because the registry tells devices
    // apart by it.
    if (device.deviceID.empty())
        throw std::invalid_argument("a published device needs a device ID");
    device.name = registry_.text(object, "name", true);
    device.model = registry_.text(object, "model", false);
    device.manufacturer = registry_.text(object, "manufacturer", false);
    // The member may be missing, and the type then stays 0, which list() reports as it is. A
    // fractional number such as 1.0 is refused, because only JSON integers pass.
    if (auto transport = object.find("transportType"); transport != object.end()) {
        if (!transport->is_number_integer())
            throw std::invalid_argument("\"transportType\" must be a number");
        device.transportType = transport->get<std::int64_t>();
    }
    // A missing "streams" stands for an empty list, so a device without streams is valid. One that
    // is present but null is not a list and is refused.
    const json streams = object.value("streams", json::array());
    if (!streams.is_array())
        throw std::invalid_argument("\"streams\" must be a list");
    for (const auto& entry : streams) {
        if (!entry.is_object())
            throw std::invalid_argument("a published stream must be a map");
        Stream stream;
        stream.streamID = registry_.text(entry, "streamID", true);
        stream.name = registry_.text(entry, "name", false);
        const std::string direction = registry_.text(entry, "direction", true);
        if (direction != "source" && direction != "sink")
            throw std::invalid_argument("a stream's direction is \"source\" or \"sink\"");
        stream.sink = direction == "sink";
        if (auto size = entry.find("sinkBufferQueueSize"); size != entry.end()) {
            // The type is tested first, so the range tests read an integer. 1 and 1024 pass, 0 and
            // 1025 do not; keeping 0 out leaves it free to mean that the extension gave no size.
            if (!size->is_number_integer() || size->get<std::int64_t>() < 1 ||
                size->get<std::int64_t>() > 1024)
                throw std::invalid_argument("\"sinkBufferQueueSize\" must be a number from 1 to 1024");
            stream.sinkQueueSize = size->get<std::int64_t>();
        }
        // assignObjectIDs matches streams by their ID, so two with the same ID on one device would
        // both inherit the same object ID.
        for (const auto& other : device.streams)
            if (other.streamID == stream.streamID)
                throw std::invalid_argument("two streams with the ID " + stream.streamID);
        device.streams.push_back(std::move(stream));
    }
    return device;
}

// Runs as the callback of registry_.publish; before is null when there is no earlier record.
// Streams are matched by streamID and not by position: if a had 5 and b had 6, and the device now
// lists b and c, then b keeps 6 and c gets a new ID.
void CameraDeviceRegistry::assignObjectIDs(Device& device, const Device* before) {
    // A device published again by the same process keeps its IDs, so a
    // client holding them is not cut off by an unrelated change.
    device.objectID = before != nullptr ? before->objectID : registry_.newObjectID();
    for (auto& stream : device.streams) {
        stream.objectID = 0;
        if (before != nullptr)
            for (const auto& old : before->streams)
                if (old.streamID == stream.streamID)
                    stream.objectID = old.objectID;
        // Still 0 after the search: the device is new, or its earlier record had no stream with
        // this ID.
        if (stream.objectID == 0)
            stream.objectID = registry_.newObjectID();
    }
}

// The whole list is parsed before the registry is touched, so one malformed device rejects the
// publication and leaves the caller's earlier devices as they were.
void CameraDeviceRegistry::publish(const Peer& peer, const json& devices) {
    if (!devices.is_array())
        throw std::invalid_argument("\"devices\" must be a list");
    std::vector<Device> parsed;
    for (const auto& entry : devices)
        parsed.push_back(parseDevice(entry));
    registry_.publish(peer, std::move(parsed),
                      [this](Device& device, const Device* before) { assignObjectIDs(device, before); });
}

void CameraDeviceRegistry::connectionEnded(std::uint64_t connection) {
    registry_.connectionEnded(connection);
}

json CameraDeviceRegistry::list() const {
    json devices = json::array();
    for (const auto& [connection, publisher] : registry_.publishers())
        for (const auto& device : publisher.devices) {
            json streams = json::array();
            for (const auto& stream : device.streams) {
                json entry{{"objectID", stream.objectID},
                           {"streamID", stream.streamID},
                           {"name", stream.name},
                           {"direction", stream.sink ? "sink" : "source"}};
                // The key is left out when the extension gave no size, so a client can tell that
                // from a real value.
                if (stream.sinkQueueSize > 0)
                    entry["sinkBufferQueueSize"] = stream.sinkQueueSize;
                streams.push_back(std::move(entry));
            }
            devices.push_back({{"objectID", device.objectID},
                               {"deviceID", device.deviceID},
                               {"name", device.name},
                               {"model", device.model},
                               {"manufacturer", device.manufacturer},
                               {"transportType", device.transportType},
                               {"pid", publisher.pid},
                               {"streams", std::move(streams)}});
        }
    return devices;
}

// Joins a stream with its device and publisher in a value that stays usable when the registry
// changes during a later call. The values must follow the member order of PublishedStream: the
// stream's name and the device's name are both strings, so a swap would compile.
PublishedStream CameraDeviceRegistry::record(std::uint64_t publisher, int pid, const Device& device,
                                             const Stream& stream) {
    return {publisher,       pid,         device.objectID, stream.objectID,
            stream.streamID, stream.name, device.name,     stream.sink};
}

// An object ID does not tell who published it, so the search goes through all publishers.
std::optional<PublishedStream> CameraDeviceRegistry::stream(std::uint32_t objectID) const {
    for (const auto& [connection, publisher] : registry_.publishers())
        for (const auto& device : publisher.devices)
            for (const auto& stream : device.streams)
                if (stream.objectID == objectID)
                    return record(connection, publisher.pid, device, stream);
    return std::nullopt;
}

// Looks only among the devices of one connection. Given the caller's own connection, it lets an
// extension name its own streams and no one else's.
std::optional<PublishedStream> CameraDeviceRegistry::stream(std::uint64_t connection,
                                                            const std::string& streamID) const {
    auto publisher = registry_.publishers().find(connection);
    if (publisher == registry_.publishers().end())
        return std::nullopt;
    for (const auto& device : publisher->second.devices)
        for (const auto& stream : device.streams)
            if (stream.streamID == streamID)
                return record(connection, publisher->second.pid, device, stream);
    return std::nullopt;
}

// Lets a caller tell an unknown device from a known device that lacks the requested stream.
bool CameraDeviceRegistry::isDevice(std::uint32_t objectID) const {
    for (const auto& [connection, publisher] : registry_.publishers())
        for (const auto& device : publisher.devices)
            if (device.objectID == objectID)
                return true;
    return false;
}

// The handlers share ownership of the registry, which keeps it alive after this function returns.
void registerCameraDeviceMethods(PlatformService& service) {
    auto registry = std::make_shared<CameraDeviceRegistry>(service);
    service.registerMethod(camera::publish, [registry](const Peer& peer, camera::Publication publication,
                                                       Message&, const Responder& responder) {
        // A refused publication leaves by exception, so the empty reply goes out only for one that
        // was taken.
        registry->publish(peer, publication.devices);
        responder.reply();
    });
    service.registerMethod(camera::devices,
                           [registry](const Peer&, protocol::Empty, Message&, const Responder& responder) {
                               responder.reply(camera::DeviceList{registry->list()}.encode());
                           });
    service.onConnectionEnded([registry](const Peer& peer) { registry->connectionEnded(peer.connection); });
    // The stream broker reads nothing from the registry when a connection ends, so the order of
    // the two end handlers does not matter to it.
    registerCameraStreamMethods(service, registry);
}

} // namespace ostrel::platform::service
