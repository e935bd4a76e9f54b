/*
 * Keeps the registry of audio devices that connected processes publish, and relays I/O and control
 * requests from clients to the process that serves the device. A publication is validated, given
 * object IDs, stored per connection and announced on the "audio" topic. Opening an I/O and sending
 * a control request take two steps: the request goes out as an event on the server's own topic,
 * its responder is kept under a fresh id, and the client is answered when the server reports back
 * with that id. When a connection ends, its devices, I/Os and waiting requests are settled in one
 * place.
 */
#include "AudioDevices.hpp"

#include "Publications.hpp"

#include <memory>
#include <stdexcept>

namespace ostrel::platform::service {

using nlohmann::json;

namespace {

std::string text(const json& object, const char* key, bool required) {
    return publishedText(object, key, required, "audio device");
}

// The key function that publish() hands to the shared publication helpers. It returns a reference
// into the device, so the result lives only as long as the device does.
const std::string& uidOf(const auto& device) {
    return device.uid;
}

// An absent member passes, since these members are optional. One that is present must be a number,
// so an explicit null is refused too.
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

// Checks the members named here and lets others through unread. They still reach clients, because
// the device's record keeps each stream as it was published.
void checkStream(const json& stream) {
    if (!stream.is_object())
        throw std::invalid_argument("a published audio stream must be a map");
    const std::string direction = text(stream, "direction", true);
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

// The form that log lines use for a device: name Desk with UID mic-1 gives "Desk" (mic-1).
std::string named(const std::string& name, const std::string& uid) {
    return "\"" + name + "\" (" + uid + ")";
}

} // namespace

AudioDeviceRegistry::AudioDeviceRegistry(PlatformService& service) : service_(service) {}

// Turns one published map into a Device or throws std::invalid_argument for a rule broken here. It
// touches no registry state, so publish() can parse a whole list before it changes anything.
// Object IDs and the pid are added later.
AudioDeviceRegistry::Device AudioDeviceRegistry::parseDevice(const json& object) {
    if (!object.is_object())
        throw std::invalid_argument("a published audio device must be a map");
    Device device;
    device.uid = text(object, "uid", true);
    if (device.uid.empty())
        throw std::invalid_argument("a published audio device needs a UID");
    device.name = text(object, "name", true);
    // Called for the check alone; the values travel to clients inside the record.
    text(object, "manufacturer", false);
    text(object, "modelUID", false);
    for (const char* key : {"transportType", "bufferFrameSize", "sampleRate"})
        expectNumber(object, key);
    // Runs after expectNumber, so the conversion to double cannot meet another type. The negated
    // comparison refuses NaN as well as 0 and negative rates.
    if (auto rate = object.find("sampleRate"); rate != object.end() && !(rate->get<double>() > 0))
        throw std::invalid_argument("\"sampleRate\" must be above 0");
    for (const char* key : {"canBeDefault", "canBeDefaultSystem"})
        expectBoolean(object, key);
    const json streams = object.value("streams", json::array());
    if (!streams.is_array())
        throw std::invalid_argument("\"streams\" must be a list");
    for (const auto& stream : streams)
        checkStream(stream);
    // The record is the whole published map, members unknown here included. Writing the streams
    // back gives a device published without any an empty list, which assignObjectIDs() relies on
    // when it indexes them.
    device.record = object;
    device.record["streams"] = streams;
    return device;
}

// Gives the device and its streams IDs from one shared counter, so a device and a stream never get
// the same new number. Streams are matched by position, not content: a device that had two streams
// and comes back with three keeps the first two IDs and gets a new third. IDs of streams that were
// dropped are not handed out again if the device later grows, as only the latest publication is
// compared.
void AudioDeviceRegistry::assignObjectIDs(Device& device, const Publisher* previous) {
    // A device published again by the same process keeps its IDs, so a
    // client holding them is not cut off by an unrelated change.
    const Device* before = nullptr;
    if (previous != nullptr)
        for (const auto& candidate : previous->devices)
            if (candidate.uid == device.uid)
                before = &candidate;
    device.objectID = before != nullptr ? before->objectID : nextObjectID_++;
    json& streams = device.record["streams"];
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const bool kept = before != nullptr && i < before->streamIDs.size();
        device.streamIDs.push_back(kept ? before->streamIDs[i] : nextObjectID_++);
        // Overwrites any objectID the publisher sent itself, as does the device's below.
        streams[i]["objectID"] = device.streamIDs.back();
    }
    device.record["objectID"] = device.objectID;
}

// Replaces everything this connection published before; the list is the full new state, not an
// addition. After A and B, a list of B and C announces A as removed, keeps B's IDs, gives C new
// ones and then announces both B and C as published. An empty list withdraws all devices.
void AudioDeviceRegistry::publish(const Peer& peer, const json& devices, const std::string& ioToken) {
    if (!devices.is_array())
        throw std::invalid_argument("\"devices\" must be a list");
    // All entries are parsed first, so one malformed device throws while the connection's earlier
    // publication is still untouched.
    std::vector<Device> parsed;
    for (const auto& entry : devices)
        parsed.push_back(parseDevice(entry));
    refuseTakenKeys(publishers_, peer.connection, parsed, uidOf<Device>, "audio device", "UID");
    auto previous = publishers_.find(peer.connection);
    const Publisher* before = previous == publishers_.end() ? nullptr : &previous->second;
    for (auto& device : parsed) {
        assignObjectIDs(device, before);
        device.record["pid"] = peer.pid;
    }

    const auto removed =
        withdrawnDevices(before != nullptr ? &before->devices : nullptr, parsed, uidOf<Device>);
    // Announced while the old record still holds what they point to.
    for (const Device* device : removed)
        announce("audio.removed", peer.pid, {device},
                 "device removed: " + named(device->name, device->uid) + " of pid " +
                     std::to_string(peer.pid) + ", withdrawn by its audio server");

    Publisher& publisher = publishers_[peer.connection];
    publisher.pid = peer.pid;
    publisher.ioToken = ioToken;
    // Stays set until the connection ends, even if the list below is empty, so a server that has
    // withdrawn its devices can still report I/O that ended.
    if (!ioToken.empty())
        servers_.insert(peer.connection);
    // This frees the old devices, so neither `before` nor `removed` may be read from here on.
    publisher.devices = std::move(parsed);
    if (publisher.devices.empty()) {
        publishers_.erase(peer.connection);
        return;
    }
    std::vector<const Device*> published;
    std::string names;
    for (const auto& device : publisher.devices) {
        published.push_back(&device);
        names += (names.empty() ? "" : ", ") + named(device.name, device.uid);
    }
    announce("audio.published", peer.pid, published,
             "audio server published " + names + " from pid " + std::to_string(peer.pid));
}

// Settles each role the connection may have had: I/O client, audio server and publisher. The order
// of the loops is free, but each erases while iterating and so must continue from the iterator
// that erase returns.
void AudioDeviceRegistry::connectionEnded(std::uint64_t connection) {
    servers_.erase(connection);
    for (auto io = open_.begin(); io != open_.end();) {
        // Only a departed client needs a detach, to tell the server to stop. When the server
        // itself is gone there is nobody to tell, and the entry is just dropped.
        if (io->second.client == connection)
            detach(io->first, io->second);
        if (io->second.client == connection || io->second.publisher == connection)
            io = open_.erase(io);
        else
            ++io;
    }
    for (auto request = controls_.begin(); request != controls_.end();) {
        if (request->second.publisher == connection) {
            request->second.responder.fail("the audio server went away");
            request = controls_.erase(request);
        } else {
            ++request;
        }
    }
    for (auto io = pending_.begin(); io != pending_.end();) {
        if (io->second.publisher == connection) {
            io->second.responder.fail("the audio server went away");
            io = pending_.erase(io);
            continue;
        }
        // The server may still be attaching, so the entry stays until it answers; attached() then
        // sends the detach instead of opening the I/O.
        if (io->second.client == connection)
            io->second.clientGone = true;
        ++io;
    }
    auto publisher = publishers_.find(connection);
    if (publisher == publishers_.end())
        return;
    // Taken out of the map before the announcements, so the registry no longer lists the devices
    // when their removal is published, while the pointers passed to announce() stay valid.
    const Publisher ended = std::move(publisher->second);
    publishers_.erase(publisher);
    for (const auto& device : ended.devices)
        announce("audio.removed", ended.pid, {&device},
                 "device removed: " + named(device.name, device.uid) + " of pid " +
                     std::to_string(ended.pid) + ", whose connection ended");
}

// Writes the log line and tells subscribers of "audio". The event carries just the pid and UIDs;
// full records come from "audio.devices".
void AudioDeviceRegistry::announce(const std::string& event, int pid,
                                   const std::vector<const Device*>& devices, const std::string& logText) {
    service_.log().write("audio", logText);
    json uids = json::array();
    for (const Device* device : devices)
        uids.push_back(device->uid);
    service_.publish("audio", Message::event(event, {{"pid", pid}, {"uids", std::move(uids)}}));
}

// First half of opening an I/O: finds the device's server, forwards the request with its
// descriptors and leaves the client unanswered. The answer comes from attached(), or from
// connectionEnded() if the server goes away first.
void AudioDeviceRegistry::open(const Peer& peer, Message& request, const Responder& responder) {
    const json& body = request.body;
    if (!body.is_object())
        throw std::invalid_argument("an audio I/O open is a map with \"uid\"");
    const std::string uid = text(body, "uid", true);
    const bool plays = body.value("plays", false);
    const bool records = body.value("records", false);
    if (!plays && !records)
        throw std::invalid_argument("an audio I/O plays, records or both");
    if (request.descriptors.size() != 2)
        throw std::invalid_argument("an audio I/O open carries its exchange memory and its wake-up");
    for (const auto& [connection, publisher] : publishers_)
        for (const auto& device : publisher.devices) {
            if (device.uid != uid)
                continue;
            // An empty token means the publisher named no topic on which it could hear of I/O, so
            // its devices can be listed but not opened.
            if (publisher.ioToken.empty())
                throw std::invalid_argument("the audio device " + uid + " serves no I/O");
            const std::uint64_t id = nextIO_++;
            // The topic is copied here: with token t1 it is audio.io.t1. A later publication under
            // another token therefore does not change where this I/O's detach goes.
            ClientIO io{responder, peer.connection, connection, "audio.io." + publisher.ioToken};
            Message attach = Message::event("audio.io.attach", {{"id", id},
                                                                {"uid", uid},
                                                                {"pid", peer.pid},
                                                                {"plays", plays},
                                                                {"records", records},
                                                                {"bundleID", body.value("bundleID", "")}});
            attach.descriptors = std::move(request.descriptors);
            service_.publish(io.topic, attach);
            // Stored after the publish, so an exception there leaves no entry waiting for an
            // answer.
            pending_.emplace(id, std::move(io));
            return;
        }
    throw std::invalid_argument("no audio device " + uid);
}

// Second half of opening: the server's answer moves the I/O from pending to open, or fails the
// client's request.
void AudioDeviceRegistry::attached(const Peer& peer, const json& body) {
    if (!body.is_object() || !body.contains("id") || !body["id"].is_number_unsigned())
        throw std::invalid_argument("an attachment answer names the I/O's \"id\"");
    const std::uint64_t id = body["id"].get<std::uint64_t>();
    auto found = pending_.find(id);
    // Only the connection that was asked may answer, so one server cannot settle an I/O meant for
    // another.
    if (found == pending_.end() || found->second.publisher != peer.connection)
        throw std::invalid_argument("no audio I/O " + std::to_string(id) + " waits for this process");
    ClientIO io = std::move(found->second);
    pending_.erase(found);
    if (body.contains("error")) {
        io.responder.fail(body.value("error", std::string("the audio server refused the I/O")));
        return;
    }
    // The client's connection ended while the server was attaching. Nobody would ever close this
    // I/O, so the server is told to detach at once.
    if (io.clientGone) {
        detach(id, io);
        return;
    }
    io.responder.reply({{"id", id}});
    open_.emplace(id, std::move(io));
}

// Works on open I/Os only. An I/O that is still pending cannot be closed this way, and its client
// has not yet been told the id.
void AudioDeviceRegistry::close(const Peer& peer, const json& body) {
    const std::uint64_t id = body.is_object() ? body.value("id", std::uint64_t{0}) : 0;
    auto found = open_.find(id);
    if (found == open_.end() || found->second.client != peer.connection)
        throw std::invalid_argument("no audio I/O " + std::to_string(id) + " of this process");
    detach(id, found->second);
    open_.erase(found);
}

// Logs a server's closing statistics and passes the report on to "audio" subscribers as received.
// It changes no bookkeeping: entries leave open_ through close() or connectionEnded().
void AudioDeviceRegistry::ended(const Peer& peer, const json& body) {
    if (!servers_.contains(peer.connection))
        throw std::invalid_argument("only an audio server reports ended I/O");
    if (!body.is_object())
        throw std::invalid_argument("an ended I/O is a map");
    // A counter missing from the report is logged as 0.
    auto count = [&](const char* key) { return std::to_string(body.value(key, std::uint64_t{0})); };
    service_.log().write("audio", "I/O of pid " + std::to_string(body.value("pid", 0)) + " on " +
                                      body.value("uid", std::string()) + " ended after " + count("cycles") +
                                      " cycles, " + count("missed") + " missed, " + count("overrun") +
                                      " overrun");
    service_.publish("audio", Message::event("audio.io.ended", body));
}

// Forwards a client's control request to the device's server and keeps the responder until
// controlDone() or the end of the server's connection. Unlike an open, it has no second state: the
// entry goes once it is answered.
void AudioDeviceRegistry::control(const Peer& peer, Message& request, const Responder& responder) {
    const json& body = request.body;
    if (!body.is_object())
        throw std::invalid_argument("a control request is a map with \"uid\"");
    const std::string uid = text(body, "uid", true);
    for (const auto& [connection, publisher] : publishers_)
        for (const auto& device : publisher.devices) {
            if (device.uid != uid)
                continue;
            if (publisher.ioToken.empty())
                throw std::invalid_argument("the audio device " + uid + " takes no control requests");
            // Draws on the same counter as open(), so a control request and an I/O never share an
            // id.
            const std::uint64_t id = nextIO_++;
            ClientIO pending{responder, peer.connection, connection, "audio.io." + publisher.ioToken};
            json forwarded = body;
            // Set after the copy, so the service's id and the peer's real pid replace any the
            // client put in the body. The other members pass unchanged.
            forwarded["id"] = id;
            forwarded["pid"] = peer.pid;
            service_.publish(pending.topic, Message::event("audio.control", forwarded));
            controls_.emplace(id, std::move(pending));
            return;
        }
    throw std::invalid_argument("no audio device " + uid);
}

// The presence of "error" decides the outcome, whatever else the answer holds. A success without
// "value", as a plain acknowledgement may be, reaches the client as a null value.
void AudioDeviceRegistry::controlDone(const Peer& peer, const json& body) {
    const std::uint64_t id = body.is_object() ? body.value("id", std::uint64_t{0}) : 0;
    auto found = controls_.find(id);
    if (found == controls_.end() || found->second.publisher != peer.connection)
        throw std::invalid_argument("no control request " + std::to_string(id) + " waits for this process");
    const ClientIO request = std::move(found->second);
    controls_.erase(found);
    if (body.contains("error"))
        request.responder.fail(body.value("error", std::string("the audio server refused")));
    else
        request.responder.reply({{"value", body.value("value", json())}});
}

void AudioDeviceRegistry::detach(std::uint64_t id, const ClientIO& io) {
    service_.publish(io.topic, Message::event("audio.io.detach", {{"id", id}}));
}

// The records as published, completed with the object IDs and the publisher's pid.
json AudioDeviceRegistry::list() const {
    json devices = json::array();
    for (const auto& [connection, publisher] : publishers_)
        for (const auto& device : publisher.devices)
            devices.push_back(device.record);
    return devices;
}

// Each handler holds the shared pointer, so the registry lives as long as the service keeps any of
// them.
void registerAudioDeviceMethods(PlatformService& service) {
    auto registry = std::make_shared<AudioDeviceRegistry>(service);
    service.registerMethod("audio.publish",
                           [registry](const Peer& peer, Message& request, const Responder& responder) {
                               if (!request.body.is_object())
                                   throw std::invalid_argument("a publication is a map with \"devices\"");
                               // A missing "devices" becomes null, which publish() refuses, so
                               // withdrawing everything takes an explicit empty list. A missing
                               // token publishes devices without I/O or control.
                               registry->publish(peer, request.body.value("devices", json()),
                                                 request.body.value("ioToken", std::string()));
                               responder.reply();
                           });
    service.registerMethod("audio.io.open",
                           [registry](const Peer& peer, Message& request, const Responder& responder) {
                               // No reply here, nor for "audio.control": the registry keeps the
                               // responder and answers once the server has.
                               registry->open(peer, request, responder);
                           });
    service.registerMethod("audio.io.attached",
                           [registry](const Peer& peer, Message& request, const Responder& responder) {
                               registry->attached(peer, request.body);
                               responder.reply();
                           });
    service.registerMethod("audio.io.ended",
                           [registry](const Peer& peer, Message& request, const Responder& responder) {
                               registry->ended(peer, request.body);
                               responder.reply();
                           });
    service.registerMethod("audio.control",
                           [registry](const Peer& peer, Message& request, const Responder& responder) {
                               registry->control(peer, request, responder);
                           });
    service.registerMethod("audio.control.done",
                           [registry](const Peer& peer, Message& request, const Responder& responder) {
                               registry->controlDone(peer, request.body);
                               responder.reply();
                           });
    service.registerMethod("audio.io.close",
                           [registry](const Peer& peer, Message& request, const Responder& responder) {
                               registry->close(peer, request.body);
                               responder.reply();
                           });
    service.registerMethod("audio.devices", [registry](const Peer&, Message&, const Responder& responder) {
        responder.reply({{"devices", registry->list()}});
    });
    service.onConnectionEnded([registry](const Peer& peer) { registry->connectionEnded(peer.connection); });
}

} // namespace ostrel::platform::service
