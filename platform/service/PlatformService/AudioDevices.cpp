/*
 * Keeps the audio devices that connected processes publish and routes other processes' I/O and
 * control calls to the connection that published the device asked for. A publication is checked in
 * full, then given object IDs and stored in registry_, the place where later calls look a UID up.
 * Opening I/O is a relayed call: the client's descriptors go on to the publisher, and open_
 * remembers the pair of connections once the publisher has accepted. That entry lasts until the
 * client closes it or either connection ends, and the publisher is told to detach when the client
 * is the one that leaves.
 */
#include "AudioDevices.hpp"

#include <memory>
#include <stdexcept>

namespace ostrel::platform::service {

using nlohmann::json;
namespace audio = protocol::audio;

namespace {

// A missing key passes, so the field stays optional; a key that is present with null, or with a
// number written as text, is refused.
void expectNumber(const json& object, const char* key) {
    auto found = object.find(key);
    if (found != object.end() && !found->is_number())
        throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
}

void expectBoolean(const json& object, const char* key) {
    auto found = object.find(key);
    if (found != object.end() && !found->is_boolean())
        throw std::invalid_argument(std::string("\"") + key + "\" must be true or false");
}

// Only the direction decides between input and output, so it must be one of the two words. The
// numeric fields and the format may be left out, but every member of a format that is given must
// be a number, including members this service does not know.
void checkStream(const json& stream) {
    if (!stream.is_object())
        throw std::invalid_argument("a published audio stream must be a map");
    const std::string direction = protocol::field::recordText(stream, "direction", true, "audio device");
    if (direction != "input" && direction != "output")
        throw std::invalid_argument("a stream's direction is \"input\" or \"output\"");
    for (const char* key : {"channels", "startingChannel", "latency"})
        expectNumber(stream, key);
    if (auto format = stream.find("format"); format != stream.end()) {
        if (!format->is_object())
            throw std::invalid_argument("\"format\" must be a map");
        for (const auto& [member, value] : format->items())
            if (!value.is_number())
                throw std::invalid_argument("format member \"" + member + "\" must be a number");
    }
}

} // namespace

AudioDeviceRegistry::AudioDeviceRegistry(PlatformService& service)
    : service_(service),
      registry_(
          service, &Device::uid, {"audio", "audio device", "UID", "audio server"}, std::string(audio::topic),
          [](bool published, int pid, std::vector<std::string> uids) {
              return protocol::eventMessage(published ? audio::devicesPublished : audio::devicesRemoved,
                                            {pid, std::move(uids)});
          },
          0x2000) {}

// Builds a device without any IDs; assignObjectIDs adds them later. Nothing is stored here, so an
// exception leaves the registry as it was.
AudioDeviceRegistry::Device AudioDeviceRegistry::parseDevice(const json& object) const {
    if (!object.is_object())
        throw std::invalid_argument("a published audio device must be a map");
    Device device;
    device.uid = registry_.text(object, "uid", true);
    if (device.uid.empty())
        throw std::invalid_argument("a published audio device needs a UID");
    device.name = registry_.text(object, "name", true);
    // The results are dropped: these two calls are made for their checks, and the values reach
    // clients through the copied record.
    registry_.text(object, "manufacturer", false);
    registry_.text(object, "modelUID", false);
    for (const char* key : {"transportType", "bufferFrameSize", "sampleRate"})
        expectNumber(object, key);
    // The loop above has already refused anything but a number, so the conversion cannot fail on
    // the type. Written as a negated comparison, the test refuses NaN along with 0 and negative
    // rates.
    if (auto rate = object.find("sampleRate"); rate != object.end() && !(rate->get<double>() > 0))
        throw std::invalid_argument("\"sampleRate\" must be above 0");
    for (const char* key : {"canBeDefault", "canBeDefaultSystem"})
        expectBoolean(object, key);
    // A device without the key counts as one with no streams.
    const json streams = object.value("streams", json::array());
    if (!streams.is_array())
        throw std::invalid_argument("\"streams\" must be a list");
    for (const auto& stream : streams)
        checkStream(stream);
    // The record is the publisher's whole map, extra keys included. Streams is written back so
    // that it is an array even when the publisher left it out, which assignObjectIDs relies on.
    device.record = object;
    device.record["streams"] = streams;
    return device;
}

void AudioDeviceRegistry::assignObjectIDs(Device& device, const Device* before) {
    // A device published again by the same process keeps its IDs, so a
    // client holding them is not cut off by an unrelated change.
    device.objectID = before != nullptr ? before->objectID : registry_.newObjectID();
    json& streams = device.record["streams"];
    // Stream IDs are kept by position, not by direction or channel. With two streams before and
    // three now, the first two keep their IDs and the third gets a new one; with one now, the
    // second ID is dropped. Swapping two streams therefore swaps which ID each of them has.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const bool kept = before != nullptr && i < before->streamIDs.size();
        device.streamIDs.push_back(kept ? before->streamIDs[i] : registry_.newObjectID());
        streams[i]["objectID"] = device.streamIDs.back();
    }
    // Replaces an objectID the publisher may have put in its own map.
    device.record["objectID"] = device.objectID;
}

// All entries are parsed before the registry is touched, so one bad device refuses the whole
// publication and the earlier one stays. The callback holds peer by reference and so must run
// before this method returns.
void AudioDeviceRegistry::publish(const Peer& peer, const json& devices, const std::string& ioToken) {
    if (!devices.is_array())
        throw std::invalid_argument("\"devices\" must be a list");
    std::vector<Device> parsed;
    for (const auto& entry : devices)
        parsed.push_back(parseDevice(entry));
    registry_.publish(peer, std::move(parsed), [this, &peer](Device& device, const Device* before) {
        assignObjectIDs(device, before);
        device.record["pid"] = peer.pid;
    });
    // serving_ follows the latest publication, while servers_ remembers that the connection once
    // published with a token. A server that publishes again without one gets no new I/O or control
    // calls, yet can still report the end of I/O it had before.
    if (ioToken.empty()) {
        serving_.erase(peer.connection);
    } else {
        serving_.insert(peer.connection);
        servers_.insert(peer.connection);
    }
}

void AudioDeviceRegistry::connectionEnded(std::uint64_t connection) {
    // What waited for an answer of this connection has failed already: the
    // service ends a departed process's calls before it tells the modules.
    servers_.erase(connection);
    serving_.erase(connection);
    // Only a departed client needs a detach message, since a departed publisher has nobody left to
    // receive it. The entry goes in both cases, and erase supplies the next iterator because the
    // current one is no longer valid.
    for (auto io = open_.begin(); io != open_.end();) {
        if (io->second.client == connection)
            detach(io->first, io->second);
        if (io->second.client == connection || io->second.publisher == connection)
            io = open_.erase(io);
        else
            ++io;
    }
    registry_.connectionEnded(connection);
}

// Finds the connection to call for a UID, and throws if there is none. The text in serves
// completes the error for a device that is published without I/O, so that the client can tell this
// from an unknown UID.
std::uint64_t AudioDeviceRegistry::serverOf(const std::string& uid, const char* serves) const {
    for (const auto& [connection, publisher] : registry_.publishers())
        for (const auto& device : publisher.devices) {
            if (device.uid != uid)
                continue;
            if (!serving_.contains(connection))
                throw std::invalid_argument("the audio device " + uid + " " + serves);
            return connection;
        }
    throw std::invalid_argument("no audio device " + uid);
}

// Why the audio server gave no answer, as the client hears it.
std::string AudioDeviceRegistry::unanswered(CallOutcome outcome, std::string error) {
    return outcome == CallOutcome::connectionEnded ? std::string(audio::serverWentAway) : std::move(error);
}

// The reply comes later, from the callback, once the server has answered. The ID is taken before
// the call because the server needs it to attach; a refused attach uses it up, so if 7 fails the
// next open gets 8.
void AudioDeviceRegistry::open(const Peer& peer, const audio::IOOpen& request, Message& message,
                               const Responder& responder) {
    if (message.descriptors.size() != 2)
        throw std::invalid_argument("an audio I/O open carries its exchange memory and its wake-up");
    const std::uint64_t server = serverOf(request.uid, "serves no I/O");
    const std::uint64_t id = nextIO_++;
    const audio::IOAttach attach{id, request.uid, peer.pid, request.plays, request.records, request.bundleID};
    // The descriptors are moved into the call, so message no longer holds them afterwards. The
    // callback keeps its own copies of the ID, both connections and the responder, as the
    // arguments of open are gone by then.
    service_.call(server, audio::attachIO, attach, std::move(message.descriptors),
                  [this, id, io = ClientIO{peer.connection, server},
                   responder](TypedCallAnswer<audio::IOAttached> answer) {
                      if (answer.failed()) {
                          responder.fail(unanswered(answer.outcome, std::move(answer.error)));
                          return;
                      }
                      // A client gone meanwhile: its I/O ends at once.
                      if (!service_.connected(io.client)) {
                          // The server has attached the client, but the ID is not in open_ yet, so
                          // connectionEnded could not find it. Without this message the server
                          // would keep serving a client that has left.
                          detach(id, io);
                          return;
                      }
                      responder.reply(audio::IOOpened{id}.encode());
                      open_.emplace(id, io);
                  });
}

// An ID that belongs to another connection gets the same error as an unknown one, and so does a
// second close of the same ID.
void AudioDeviceRegistry::close(const Peer& peer, const audio::IOReference& reference) {
    auto found = open_.find(reference.id);
    if (found == open_.end() || found->second.client != peer.connection)
        throw std::invalid_argument("no audio I/O " + std::to_string(reference.id) + " of this process");
    // Detach reads the entry by reference, so it must come before the erase.
    detach(reference.id, found->second);
    open_.erase(found);
}

// Passes the server's final counts to the log and to the topic's subscribers. It leaves open_
// alone: entries are removed by close and connectionEnded.
void AudioDeviceRegistry::ended(const Peer& peer, const json& body) {
    if (!servers_.contains(peer.connection))
        throw std::invalid_argument("only an audio server reports ended I/O");
    const audio::IOEnded ended = audio::IOEnded::decode(body);
    service_.log().write("audio", "I/O of pid " + std::to_string(ended.pid) + " on " + ended.uid +
                                      " ended after " + std::to_string(ended.cycles) + " cycles, " +
                                      std::to_string(ended.missed) + " missed, " +
                                      std::to_string(ended.overrun) + " overrun");
    service_.publish(std::string(audio::topic), protocol::eventMessage(audio::endedIO, ended));
}

// Needs no open I/O, only a device whose server takes calls. The caller's pid is added from the
// connection, and nothing is remembered here between the request and its answer.
void AudioDeviceRegistry::control(const Peer& peer, const audio::ControlRequest& request,
                                  const Responder& responder) {
    const std::uint64_t server = serverOf(request.uid, "takes no control requests");
    service_.call(server, audio::askControl, {request, peer.pid}, {},
                  [responder](TypedCallAnswer<audio::ControlValue> answer) {
                      if (answer.failed())
                          responder.fail(unanswered(answer.outcome, std::move(answer.error)));
                      else
                          responder.reply(answer.body.encode());
                  });
}

// Sends an event and waits for no answer. Removing the entry from open_ is left to the caller.
void AudioDeviceRegistry::detach(std::uint64_t id, const ClientIO& io) {
    service_.sendTo(io.publisher, protocol::eventMessage(audio::detachIO, {id}));
}

json AudioDeviceRegistry::list() const {
    json devices = json::array();
    for (const auto& [connection, publisher] : registry_.publishers())
        for (const auto& device : publisher.devices)
            devices.push_back(device.record);
    return devices;
}

// Each handler shares ownership of the registry, which keeps it alive as long as the service holds
// any of them. Handlers that finish at once reply after the registry method returns, so an
// exception from it prevents a success reply; open and control hand the responder on instead.
void registerAudioDeviceMethods(PlatformService& service) {
    auto registry = std::make_shared<AudioDeviceRegistry>(service);
    service.registerMethod(audio::publish, [registry](const Peer& peer, audio::AudioPublication publication,
                                                      Message&, const Responder& responder) {
        registry->publish(peer, publication.devices, publication.ioToken);
        responder.reply();
    });
    service.registerMethod(audio::openIO, [registry](const Peer& peer, audio::IOOpen request,
                                                     Message& message, const Responder& responder) {
        registry->open(peer, request, message, responder);
    });
    // Who reports comes before what: the body is decoded once the sender is known to serve I/O.
    service.registerMethod(std::string(audio::reportEndedIO.name),
                           [registry](const Peer& peer, Message& request, const Responder& responder) {
                               registry->ended(peer, request.body);
                               responder.reply();
                           });
    service.registerMethod(audio::control, [registry](const Peer& peer, audio::ControlRequest request,
                                                      Message&, const Responder& responder) {
        registry->control(peer, request, responder);
    });
    service.registerMethod(audio::closeIO, [registry](const Peer& peer, audio::IOReference reference,
                                                      Message&, const Responder& responder) {
        registry->close(peer, reference);
        responder.reply();
    });
    service.registerMethod(audio::devices,
                           [registry](const Peer&, protocol::Empty, Message&, const Responder& responder) {
                               responder.reply(audio::AudioDeviceList{registry->list()}.encode());
                           });
    // Runs for clients and servers alike; connectionEnded works out from the stored connections
    // which role the departed one had.
    service.onConnectionEnded([registry](const Peer& peer) { registry->connectionEnded(peer.connection); });
}

} // namespace ostrel::platform::service
