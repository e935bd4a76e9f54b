// The served provider's clients in other processes of the machine, as the
// service reports them: each becomes a framework client with the pid the
// kernel gave the service and the signing identifier its verified code
// carries, and goes through the same rules as a client in this process.
#include "ClientsAndStreams.hpp"

#include <OstrelPlatform/SampleTransport.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

namespace ostrel::platform {

using nlohmann::json;
namespace camera = service::protocol::camera;

namespace {

// Maps the client ID sent by the service to that client's connection. An entry appears once the
// source has accepted the client and leaves on disconnect or when the service's connection closes;
// the mutex guards the map, not the connections in it.
struct RemoteClients {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ExtensionConnection>> connections;
};

// Allocated once and never deleted, so a call arriving while static destructors run still finds a
// live map.
RemoteClients& remoteClients() {
    static RemoteClients* instance = new RemoteClients;
    return *instance;
}

// Gives the caller its own reference, so the connection stays alive even if another thread removes
// it from the map meanwhile. An unknown ID gives null, which the callers turn into a false answer.
std::shared_ptr<ExtensionConnection> connectionOf(const std::string& clientID) {
    auto& r = remoteClients();
    std::lock_guard lock(r.mutex);
    auto found = r.connections.find(clientID);
    return found == r.connections.end() ? nullptr : found->second;
}

// Builds the client and its connection, asks the provider's source on the client queue, and keeps
// the connection only if the source agrees. The event is answered on the refused path as well as
// the accepted one.
void connectClient(service::Message& event) {
    auto identity = camera::ClientIdentity::decode(event.body);
    auto provider = servedProvider();
    auto source = provider ? provider->source() : nullptr;
    const std::string& clientID = identity.client;
    std::optional<NSUUID> uuid;
    // A client ID that is not a UUID leaves uuid empty instead of letting the exception leave the
    // handler; the check below then refuses the client.
    try {
        uuid.emplace(clientID);
    } catch (const std::invalid_argument&) {
    }
    // A null source covers both no provider being served and a provider whose source is gone.
    if (!source || !uuid) {
        service::answerMachineCall(event, camera::Acceptance{false}.encode());
        return;
    }
    auto client = std::make_shared<CMIOExtensionClient>(*uuid, std::move(identity.signingID), identity.pid);
    auto connection = std::make_shared<ExtensionConnection>(provider, client, clientID);
    connection->link();
    bool accepted = false;
    // The block writes accepted through a reference to this frame and the result is read right
    // after, so this relies on onClientQueue returning only once the block has run.
    onClientQueue(*provider, [&] {
        std::shared_ptr<NSError> error;
        accepted = source->connectClient(client, &error);
    });
    // A refused client is never stored, so a later start or stop under its ID finds no connection
    // and is answered with false.
    if (accepted) {
        auto& r = remoteClients();
        std::lock_guard lock(r.mutex);
        r.connections[clientID] = connection;
    }
    service::answerMachineCall(event, camera::Acceptance{accepted}.encode());
}

// The answer is true only when the client is known and its connection reports the start as
// successful; for an unknown ID the connection is not touched.
void startStream(service::Message& event) {
    const auto asked = camera::ClientStream::decode(event.body);
    auto connection = connectionOf(asked.client);
    const bool started = connection && connection->startStream(asked.stream);
    service::answerMachineCall(event, camera::StartAnswer{started}.encode());
}

void stopStream(service::Message& event) {
    const auto asked = camera::ClientStream::decode(event.body);
    auto connection = connectionOf(asked.client);
    const bool stopped = connection && connection->stopStream(asked.stream);
    service::answerMachineCall(event, camera::StopAnswer{stopped}.encode());
}

// Takes the connection out of the map first and ends it afterwards. An ID that is not there, such
// as one disconnected twice, still gets the empty object as its answer.
void disconnectClient(service::Message& event) {
    const auto asked = camera::ClientReference::decode(event.body);
    std::shared_ptr<ExtensionConnection> connection;
    {
        auto& r = remoteClients();
        std::lock_guard lock(r.mutex);
        auto found = r.connections.find(asked.client);
        if (found != r.connections.end()) {
            connection = std::move(found->second);
            r.connections.erase(found);
        }
    }
    // Runs with the map's lock released, so calls for other clients are not held up while this one
    // ends.
    if (connection)
        connection->disconnect();
    service::answerMachineCall(event, json::object());
}

// The service that introduced every client is gone: each is disconnected
// as when its own connection ends (what it started stopped first), so the
// streams are free for the clients the next service introduces.
void disconnectEveryClient() {
    std::map<std::string, std::shared_ptr<ExtensionConnection>> connections;
    {
        auto& r = remoteClients();
        std::lock_guard lock(r.mutex);
        // Swapping empties the shared map in one step: the disconnects below run without the lock,
        // and a client introduced meanwhile goes into the fresh map.
        connections.swap(r.connections);
    }
    for (auto& [clientID, connection] : connections)
        connection->disconnect();
}

} // namespace

// Runs at each service start in a machine, but the handlers are registered just once per process.
void serveMachineClients() {
    static std::once_flag routed;
    std::call_once(routed, [] {
        service::routeMachineCall(camera::connectClient, connectClient);
        service::routeMachineCall(camera::startClientStream, startStream);
        service::routeMachineCall(camera::stopClientStream, stopStream);
        service::routeMachineCall(camera::disconnectClient, disconnectClient);
        service::onMachineConnectionClosed(disconnectEveryClient);
    });
}

// Splits the sample into a JSON description and a surface descriptor that travels beside it. A
// sample that cannot be described this way is dropped without a report to the caller.
void sendToMachineReaders(const CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                          std::uint32_t discontinuity, std::uint64_t hostTimeInNanoseconds) {
    json sample;
    service::UniqueFd surface;
    if (!describeSampleForTransport(sampleBuffer, sample, surface))
        return;
    // The array owns the descriptor until the function returns, so it is still open while
    // machinePost uses it.
    const service::UniqueFd descriptors[] = {std::move(surface)};
    service::machinePost(camera::send,
                         camera::SentSample{stream.streamID().UUIDString(), discontinuity,
                                            hostTimeInNanoseconds, std::move(sample)},
                         descriptors);
}

void notifyMachineFeeder(const CMIOExtensionStream& stream, std::uint64_t sequenceNumber,
                         std::uint64_t hostTimeInNanoseconds) {
    service::machinePost(
        camera::reportScheduledOutput,
        camera::ScheduledOutput{stream.streamID().UUIDString(), sequenceNumber, hostTimeInNanoseconds});
}

} // namespace ostrel::platform
