// The served provider's clients in other processes of the machine, as the
// service reports them: each becomes a framework client with the pid the
// kernel gave the service and the signing identifier its verified code
// carries, and goes through the same rules as a client in this process.
#include "Internal.hpp"

#include <OstrelPlatform/SampleTransport.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

namespace ostrel::platform {

using nlohmann::json;

namespace {

// Keyed by the client ID the service sends. These shared pointers keep a remote connection alive
// between calls, since StreamState holds only weak ones. The mutex guards the map, not the
// connections in it.
struct RemoteClients {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ExtensionConnection>> connections;
};

RemoteClients& remoteClients() {
    // Never destroyed, so a handler still running while the process tears down its statics finds a
    // live map.
    static RemoteClients* instance = new RemoteClients;
    return *instance;
}

// Copies the shared pointer under the lock, so the caller's connection outlives a disconnectClient
// that erases the entry meanwhile. Null for an ID that was not accepted or has already
// disconnected.
std::shared_ptr<ExtensionConnection> connectionOf(const json& body) {
    auto& r = remoteClients();
    std::lock_guard lock(r.mutex);
    auto found = r.connections.find(body.value("client", std::string()));
    return found == r.connections.end() ? nullptr : found->second;
}

// Echoes the request's call value, or null when it has none, to tie the result to its request.
void answer(const json& body, json result) {
    service::machinePost("call.answer", {{"call", body.value("call", json())}, {"body", std::move(result)}});
}

void connectClient(service::Message& event) {
    const json& body = event.body;
    auto provider = servedProvider();
    auto source = provider ? provider->source() : nullptr;
    const std::string clientID = body.value("client", std::string());
    std::optional<NSUUID> uuid;
    try {
        // Parsing throws on a malformed ID; the optional then stays empty and the client is
        // refused below, before the provider's source hears of it.
        uuid.emplace(clientID);
    } catch (const std::invalid_argument&) {
    }
    if (!source || !uuid) {
        answer(body, {{"accepted", false}});
        return;
    }
    std::optional<std::string> signingID;
    // A missing or non-string signingID leaves the optional empty, which keeps "no identifier"
    // distinct from an empty one.
    if (auto found = body.find("signingID"); found != body.end() && found->is_string())
        signingID = found->get<std::string>();
    auto client = std::make_shared<CMIOExtensionClient>(*uuid, std::move(signingID), body.value("pid", 0));
    auto connection = std::make_shared<ExtensionConnection>(provider, client, clientID);
    // Has to follow make_shared, because weak_from_this is empty until a shared pointer owns the
    // connection, and precede connectClient, so the source gets a client that already leads to its
    // connection.
    connection->link();
    bool accepted = false;
    // Either path of onClientQueue returns only after the call has run, so capturing locals by
    // reference is sound and `accepted` is final afterwards.
    onClientQueue(*provider, [&] {
        std::shared_ptr<NSError> error;
        accepted = source->connectClient(client, &error);
    });
    // A refused client is never stored: its connection ends with this function, and a later start
    // under its ID answers false.
    if (accepted) {
        auto& r = remoteClients();
        std::lock_guard lock(r.mutex);
        r.connections[clientID] = connection;
    }
    // Sent after the map is filled, so a start that follows the acceptance finds the connection.
    answer(body, {{"accepted", accepted}});
}

void startStream(service::Message& event) {
    auto connection = connectionOf(event.body);
    // An unknown client answers false here; for a known one the connection applies the
    // authorisation rule and decides.
    const bool started = connection && connection->startStream(event.body.value("stream", std::string()));
    answer(event.body, {{"started", started}});
}

void stopStream(service::Message& event) {
    auto connection = connectionOf(event.body);
    const bool stopped = connection && connection->stopStream(event.body.value("stream", std::string()));
    answer(event.body, {{"stopped", stopped}});
}

// Takes the connection out of the map first, so later starts under this ID fail, then disconnects
// it with the lock released, since that runs extension code that may take long. A repeated
// disconnect finds nothing and still gets its empty answer.
void disconnectClient(service::Message& event) {
    std::shared_ptr<ExtensionConnection> connection;
    {
        auto& r = remoteClients();
        std::lock_guard lock(r.mutex);
        auto found = r.connections.find(event.body.value("client", std::string()));
        if (found != r.connections.end()) {
            connection = std::move(found->second);
            r.connections.erase(found);
        }
    }
    if (connection)
        connection->disconnect();
    answer(event.body, json::object());
}

} // namespace

void serveMachineClients() {
    // The service can be started more than once in a process, but the routes are registered once.
    // connectClient asks for the served provider on each event, so a later provider needs no new
    // routes.
    static std::once_flag routed;
    std::call_once(routed, [] {
        service::routeMachineEvent("cmio.client.connect", connectClient);
        service::routeMachineEvent("cmio.stream.start", startStream);
        service::routeMachineEvent("cmio.stream.stop", stopStream);
        service::routeMachineEvent("cmio.client.disconnect", disconnectClient);
    });
}

void sendToMachineReaders(const CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                          std::uint32_t discontinuity, std::uint64_t hostTimeInNanoseconds) {
    json sample;
    service::UniqueFd surface;
    // A sample that cannot be described for transport is dropped for the remote readers, with no
    // error to the sender.
    if (!describeSampleForTransport(sampleBuffer, sample, surface))
        return;
    // Takes the descriptor over from `surface` and holds it until machinePost has returned.
    const service::UniqueFd descriptors[] = {std::move(surface)};
    service::machinePost("cmio.send",
                         {{"stream", stream.streamID().UUIDString()},
                          {"discontinuity", discontinuity},
                          {"hostTime", hostTimeInNanoseconds},
                          {"sample", std::move(sample)}},
                         descriptors);
}

// Names the stream, not the client: the message carries no client ID, so finding the feeder is
// left to the receiver.
void notifyMachineFeeder(const CMIOExtensionStream& stream, std::uint64_t sequenceNumber,
                         std::uint64_t hostTimeInNanoseconds) {
    service::machinePost("cmio.scheduledOutput", {{"stream", stream.streamID().UUIDString()},
                                                  {"sequenceNumber", sequenceNumber},
                                                  {"hostTime", hostTimeInNanoseconds}});
}

} // namespace ostrel::platform
