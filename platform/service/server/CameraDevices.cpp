/*
 * Keeps the cameras that connected processes publish, under the publishing connection, and answers
 * lookups on them and their streams. A publication is parsed and checked in full before the stored
 * record changes, then given object IDs, compared with the connection's previous list and stored
 * in its place. Subscribers hear which devices went and which are now published. The end of a
 * connection withdraws whatever it still had. The registration at the end ties one shared registry
 * to the service's methods, to connection ends and to the stream methods, which look streams up
 * here.
 */
#include "CameraDevices.hpp"

#include "CameraStreams.hpp"
#include "Publications.hpp"

#include <memory>
#include <stdexcept>

namespace ostrel::platform::service {

using nlohmann::json;
namespace camera = protocol::camera;

namespace {

std::string text(const json& object, const char* key, bool required) {
    return publishedText(object, key, required, "device");
}

// The key function that the shared helpers in Publications.hpp compare devices by. It returns a
// reference, so their nested loops copy no strings.
const std::string& deviceIDOf(const auto& device) {
    return device.deviceID;
}

std::string named(const std::string& name, const std::string& deviceID) {
    return "\"" + name + "\" (" + deviceID + ")";
}

} // namespace

CameraDeviceRegistry::CameraDeviceRegistry(PlatformService& service) : service_(service) {}

// Turns one published map into a Device or throws std::invalid_argument. The object IDs are not
// settled here: assignObjectIDs gives them once the whole publication has been accepted.
CameraDeviceRegistry::Device CameraDeviceRegistry::parseDevice(const json& object) const {
    if (!object.is_object())
        throw std::invalid_argument("a published device must be a map");
    Device device;
    device.deviceID = text(object, "deviceID", true);
    // The required flag refuses only an absent or null member, so an empty text gets this far and
    // needs its own check.
    if (device.deviceID.empty())
        throw std::invalid_argument("a published device needs a device ID");
    device.name = text(object, "name", true);
    device.model = text(object, "model", false);
    device.manufacturer = text(object, "manufacturer", false);
    // Unlike the text members, a null here is refused rather than taken as absent.
    if (auto transport = object.find("transportType"); transport != object.end()) {
        if (!transport->is_number_integer())
            throw std::invalid_argument("\"transportType\" must be a number");
        device.transportType = transport->get<std::int64_t>();
    }
    // An absent "streams" becomes an empty list, so a device without streams is accepted; a member
    // that is present but null or not a list throws below.
    const json streams = object.value("streams", json::array());
    if (!streams.is_array())
        throw std::invalid_argument("\"streams\" must be a list");
    for (const auto& entry : streams) {
        if (!entry.is_object())
            throw std::invalid_argument("a published stream must be a map");
        Stream stream;
        stream.streamID = text(entry, "streamID", true);
        stream.name = text(entry, "name", false);
        const std::string direction = text(entry, "direction", true);
        if (direction != "source" && direction != "sink")
            throw std::invalid_argument("a stream's direction is \"source\" or \"sink\"");
        stream.sink = direction == "sink";
        if (auto size = entry.find("sinkBufferQueueSize"); size != entry.end()) {
            // The type is tested first because get on a text value would throw the JSON library's
            // own exception instead of std::invalid_argument. Both ends are included: 1 and 1024
            // pass, 0 and 1025 throw.
            if (!size->is_number_integer() || size->get<std::int64_t>() < 1 ||
                size->get<std::int64_t>() > 1024)
                throw std::invalid_argument("\"sinkBufferQueueSize\" must be a number from 1 to 1024");
            stream.sinkQueueSize = size->get<std::int64_t>();
        }
        // Stream IDs must differ within one device because assignObjectIDs matches old and new
        // streams by them; a duplicate would give two streams the same object ID.
        for (const auto& other : device.streams)
            if (other.streamID == stream.streamID)
                throw std::invalid_argument("two streams with the ID " + stream.streamID);
        device.streams.push_back(std::move(stream));
    }
    return device;
}

// Devices and streams draw from one counter, so an object ID names either a device or a stream.
// Example: a device held ID 40 with stream "a" as 41, and the counter is at 50. Published again
// with "a" and "b", it keeps 40 and 41, and "b" gets 50.
void CameraDeviceRegistry::assignObjectIDs(Device& device, const Publisher* previous) {
    // A device published again by the same process keeps its IDs, so a
    // client holding them is not cut off by an unrelated change.
    const Device* before = nullptr;
    if (previous != nullptr)
        for (const auto& candidate : previous->devices)
            if (candidate.deviceID == device.deviceID)
                before = &candidate;
    device.objectID = before != nullptr ? before->objectID : nextObjectID_++;
    for (auto& stream : device.streams) {
        // Zero marks a stream that has no ID yet; one with no match in the previous record still
        // has it after the loop and takes a new number.
        stream.objectID = 0;
        if (before != nullptr)
            for (const auto& old : before->streams)
                if (old.streamID == stream.streamID)
                    stream.objectID = old.objectID;
        if (stream.objectID == 0)
            stream.objectID = nextObjectID_++;
    }
}

void CameraDeviceRegistry::publish(const Peer& peer, const json& devices) {
    if (!devices.is_array())
        throw std::invalid_argument("\"devices\" must be a list");
    std::vector<Device> parsed;
    for (const auto& entry : devices)
        parsed.push_back(parseDevice(entry));
    // Runs before any ID is drawn or record changed, so a refused publication leaves the registry
    // as it was. The connection's own earlier devices do not count as taken, which lets it publish
    // them again.
    refuseTakenKeys(publishers_, peer.connection, parsed, deviceIDOf<Device>, "device", "ID");
    auto previous = publishers_.find(peer.connection);
    const Publisher* before = previous == publishers_.end() ? nullptr : &previous->second;
    for (auto& device : parsed)
        assignObjectIDs(device, before);

    // The result points into the previous record. Example: with A and B before and B and C now,
    // only A is returned; the later published event then names both B and C, not just the new one.
    const auto removed =
        withdrawnDevices(before != nullptr ? &before->devices : nullptr, parsed, deviceIDOf<Device>);
    // Announced while the old record still holds what they point to.
    for (const Device* device : removed)
        announce(camera::devicesRemoved, peer.pid, {device},
                 "device removed: " + named(device->name, device->deviceID) + " of pid " +
                     std::to_string(peer.pid) + ", withdrawn by its extension");

    Publisher& publisher = publishers_[peer.connection];
    publisher.pid = peer.pid;
    // This replaces the devices that `before` and `removed` refer to, so neither may be used from
    // here on.
    publisher.devices = std::move(parsed);
    // An empty list leaves no entry behind, and subscribers hear only the removals, with no
    // published event.
    if (publisher.devices.empty()) {
        publishers_.erase(peer.connection);
        return;
    }
    std::vector<const Device*> published;
    std::string names;
    for (const auto& device : publisher.devices) {
        published.push_back(&device);
        names += (names.empty() ? "" : ", ") + named(device.name, device.deviceID);
    }
    announce(camera::devicesPublished, peer.pid, published,
             "extension published " + names + " from pid " + std::to_string(peer.pid));
}

void CameraDeviceRegistry::connectionEnded(std::uint64_t connection) {
    auto publisher = publishers_.find(connection);
    if (publisher == publishers_.end())
        return;
    // Moved out before the erase, so the announcements can still point at the devices while the
    // registry no longer holds them.
    const Publisher ended = std::move(publisher->second);
    publishers_.erase(publisher);
    for (const auto& device : ended.devices)
        announce(camera::devicesRemoved, ended.pid, {&device},
                 "device removed: " + named(device.name, device.deviceID) + " of pid " +
                     std::to_string(ended.pid) + ", whose connection ended");
}

void CameraDeviceRegistry::announce(const protocol::Event<camera::DevicesChanged>& event, int pid,
                                    const std::vector<const Device*>& devices, const std::string& logText) {
    service_.log().write("cmio", logText);
    camera::DevicesChanged changed{pid, {}};
    for (const Device* device : devices)
        changed.deviceIDs.push_back(device->deviceID);
    service_.publish(std::string(camera::topic), protocol::eventMessage(event, changed));
}

json CameraDeviceRegistry::list() const {
    json devices = json::array();
    for (const auto& [connection, publisher] : publishers_)
        for (const auto& device : publisher.devices) {
            json streams = json::array();
            for (const auto& stream : device.streams) {
                json entry{{"objectID", stream.objectID},
                           {"streamID", stream.streamID},
                           {"name", stream.name},
                           {"direction", stream.sink ? "sink" : "source"}};
                // Accepted sizes start at 1, so each published size is listed; without one the key
                // is left out.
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

// The values are matched by position. Several neighbours share a type, so a swapped pair of IDs or
// names would still compile.
PublishedStream CameraDeviceRegistry::record(std::uint64_t publisher, int pid, const Device& device,
                                             const Stream& stream) {
    return {publisher,       pid,         device.objectID, stream.objectID,
            stream.streamID, stream.name, device.name,     stream.sink};
}

std::optional<PublishedStream> CameraDeviceRegistry::stream(std::uint32_t objectID) const {
    for (const auto& [connection, publisher] : publishers_)
        for (const auto& device : publisher.devices)
            for (const auto& stream : device.streams)
                if (stream.objectID == objectID)
                    return record(connection, publisher.pid, device, stream);
    return std::nullopt;
}

// Looks only among the given connection's devices, since a stream ID is the publisher's own choice
// and two publishers may use the same one; only device IDs are checked across connections.
std::optional<PublishedStream> CameraDeviceRegistry::stream(std::uint64_t connection,
                                                            const std::string& streamID) const {
    auto publisher = publishers_.find(connection);
    if (publisher == publishers_.end())
        return std::nullopt;
    for (const auto& device : publisher->second.devices)
        for (const auto& stream : device.streams)
            if (stream.streamID == streamID)
                return record(connection, publisher->second.pid, device, stream);
    return std::nullopt;
}

bool CameraDeviceRegistry::isDevice(std::uint32_t objectID) const {
    for (const auto& [connection, publisher] : publishers_)
        for (const auto& device : publisher.devices)
            if (device.objectID == objectID)
                return true;
    return false;
}

void registerCameraDeviceMethods(PlatformService& service) {
    auto registry = std::make_shared<CameraDeviceRegistry>(service);
    service.registerMethod(camera::publish, [registry](const Peer& peer, camera::Publication publication,
                                                       Message&, const Responder& responder) {
        // A publication that throws never reaches the reply, so success is reported only once the
        // new list is stored and announced.
        registry->publish(peer, publication.devices);
        responder.reply();
    });
    service.registerMethod(camera::devices,
                           [registry](const Peer&, protocol::Empty, Message&, const Responder& responder) {
                               responder.reply(camera::DeviceList{registry->list()}.encode());
                           });
    service.onConnectionEnded([registry](const Peer& peer) { registry->connectionEnded(peer.connection); });
    registerCameraStreamMethods(service, registry);
}

} // namespace ostrel::platform::service
