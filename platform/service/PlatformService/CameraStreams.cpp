/*
 * Passes stream starts, stops and frames between client processes and the extensions that publish
 * camera streams. For a client that has asked for a start, the broker keeps an ID, the extensions
 * that accepted it and a count of its starts per stream. These counts decide who receives the
 * frames of a source stream and who may feed a sink. Source frames are pushed by the extension and
 * fanned out to the readers, while sink frames are pulled: the extension asks, and the broker
 * fetches a sample from the feeding client. The surfaces behind the frames go into a ledger with
 * their holders. Answers to calls arrive later, so a callback that needs the client looks it up
 * again by its connection.
 */
#include "CameraStreams.hpp"

#include "SurfaceLedger.hpp"

#include <OstrelPlatform/Trace.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/SurfaceProtocol.hpp>

#include <OstrelCodeSignature/CodeVerifier.hpp>

#include <Foundation/NSUUID.hpp>

#include <fcntl.h>
#include <optional>
#include <set>
#include <stdexcept>

namespace ostrel::platform::service {

using nlohmann::json;
namespace camera = protocol::camera;
namespace surface = protocol::surface;
using camera::StreamResult;

namespace {

// A reader may hold this many surfaces before further frames skip it: a
// reader that stops taking frames loses its own, and no pool grows for it.
constexpr std::size_t readerHoldLimit = 8;

// "sink stream "<name>" of "<device>"", as the log names a stream.
std::string describe(const PublishedStream& stream) {
    return std::string(stream.sink ? "sink" : "source") + " stream \"" + stream.name + "\" of \"" +
           stream.deviceName + "\"";
}

// Must be owned by a shared_ptr: callbacks that need the broker capture shared_from_this(), which
// keeps it alive until the answer to a call arrives.
class CameraStreamBroker : public std::enable_shared_from_this<CameraStreamBroker> {
public:
    CameraStreamBroker(PlatformService& service, std::shared_ptr<CameraDeviceRegistry> registry)
        : service_(service), registry_(std::move(registry)), surfaces_(service) {}

    void start(const Peer& peer, const camera::StreamAddress& address, const Responder& responder);
    void stop(const Peer& peer, const camera::StreamAddress& address, const Responder& responder);
    void consume(const Peer& peer, const camera::ConsumeRequest& request, const Responder& responder);
    void send(const Peer& peer, camera::SentSample sent, Message& notice);
    void scheduledOutput(const Peer& peer, const camera::ScheduledOutput& output);
    void release(const Peer& peer, const surface::SurfaceRelease& release);
    void connectionEnded(const Peer& peer);

private:
    // One client's starts of one stream, kept under the stream's object ID. The publisher is
    // stored so that connectionEnded can find the entries of an extension that went away.
    struct Started {
        // Starts the extension agreed to, less the stops since. After two starts and one stop it
        // is 1, and the client still counts as a reader or feeder.
        int count = 0;
        std::uint64_t publisher = 0;
        std::string what; // "stream "..." of "..."", for the log once the extension is gone
    };
    // What the broker knows of a client connection: made by clientOf at a start, removed when the
    // connection ends.
    struct Client {
        // The name under which extensions know the client; clientByID leads from it back to the
        // connection.
        std::string clientID;
        int pid = 0;
        // Empty when the signature did not verify; the log then says "unsigned".
        std::optional<std::string> signingID;
        std::set<std::uint64_t> connectedTo; // publishers that know this client
        std::map<std::uint32_t, Started> started;
    };

    // The stream a start or stop names on its device; answers the request
    // itself when there is none.
    std::optional<PublishedStream> addressed(const camera::StreamAddress& address,
                                             const Responder& responder) const;
    Client& clientOf(const Peer& peer);
    Client* clientByID(const std::string& clientID, std::uint64_t& connection);
    void startConnected(std::uint64_t connection, const PublishedStream& stream, const Responder& responder);
    std::vector<std::uint64_t> startedBy(std::uint32_t stream) const;
    void log(const std::string& line) { service_.log().write("cmio", line); }

    PlatformService& service_;
    std::shared_ptr<CameraDeviceRegistry> registry_;
    SurfaceLedger surfaces_;
    // Keyed by the client's connection. A peer that never asked to start an existing stream has no
    // entry.
    std::map<std::uint64_t, Client> clients_;
};

// Makes the entry on first use, so the ID stays the same and the signature is checked once per
// connection. The reference holds until the entry is erased, as inserting into a std::map does not
// move the others.
CameraStreamBroker::Client& CameraStreamBroker::clientOf(const Peer& peer) {
    auto [entry, created] = clients_.try_emplace(peer.connection);
    Client& client = entry->second;
    if (!created)
        return client;
    client.clientID = NSUUID().UUIDString();
    client.pid = peer.pid;
    // What the process's code says it is, only when its signature holds.
    signing::VerificationOptions options;
    options.trustFolder = service_.root().trust();
    // On Linux this path leads to the executable the process is running, so the client does not
    // have to name it.
    const auto code = signing::verifyCodeFile("/proc/" + std::to_string(peer.pid) + "/exe", options);
    if (code.valid())
        client.signingID = code.directory.identifier;
    return client;
}

// Writes the connection only when it finds the client. The pointer leads into clients_ and must
// not be kept across a call, during which the client may go.
CameraStreamBroker::Client* CameraStreamBroker::clientByID(const std::string& clientID,
                                                           std::uint64_t& connection) {
    for (auto& [id, client] : clients_)
        if (client.clientID == clientID) {
            connection = id;
            return &client;
        }
    return nullptr;
}

// Returns a list of its own, so the callers can send messages without iterating over clients_
// meanwhile.
std::vector<std::uint64_t> CameraStreamBroker::startedBy(std::uint32_t stream) const {
    std::vector<std::uint64_t> connections;
    for (const auto& [connection, client] : clients_)
        if (auto found = client.started.find(stream);
            found != client.started.end() && found->second.count > 0)
            connections.push_back(connection);
    return connections;
}

// The outcome of a start or stop goes out as an ordinary reply with a result code, so a refusal is
// not a failed call.
void answerStream(const Responder& responder, StreamResult result) {
    responder.reply(camera::StreamOutcome{result}.encode());
}

std::optional<PublishedStream> CameraStreamBroker::addressed(const camera::StreamAddress& address,
                                                             const Responder& responder) const {
    auto stream = registry_->stream(address.stream);
    // The device is tested before the stream, so an address with both unknown gives badDevice.
    if (!registry_->isDevice(address.device)) {
        answerStream(responder, StreamResult::badDevice);
        return std::nullopt;
    }
    // A stream that belongs to another device counts as a bad one too: if stream 11 is on device
    // 10, the address of device 20 with stream 11 gives badStream.
    if (!stream || stream->deviceObjectID != address.device) {
        answerStream(responder, StreamResult::badStream);
        return std::nullopt;
    }
    return stream;
}

// Works in two steps: the extension must first accept the client, then it is asked to start the
// stream. The first step is skipped for an extension that has already accepted this client.
void CameraStreamBroker::start(const Peer& peer, const camera::StreamAddress& address,
                               const Responder& responder) {
    const auto stream = addressed(address, responder);
    if (!stream)
        return;
    Client& client = clientOf(peer);
    if (client.connectedTo.contains(stream->publisher)) {
        startConnected(peer.connection, *stream, responder);
        return;
    }
    // The callback takes a copy of the stream and the number of the connection, not references:
    // the publication may be replaced and the client erased before the answer comes.
    service_.call(
        stream->publisher, camera::connectClient, {client.clientID, client.pid, client.signingID}, {},
        [self = shared_from_this(), connection = peer.connection, stream = *stream,
         responder](TypedCallAnswer<camera::Acceptance> answer) {
            // The client's connection ended during the call, so no one is left to answer.
            auto client = self->clients_.find(connection);
            if (client == self->clients_.end())
                return;
            // A call without a usable answer gives notRunning; an answer that declines the client
            // gives refused.
            if (answer.failed() || !answer.body.accepted) {
                self->log("the extension of pid " + std::to_string(stream.publisherPid) +
                          " refused the connection of pid " + std::to_string(client->second.pid) +
                          (answer.failed() ? ": " + answer.error : ""));
                answerStream(responder, answer.failed() ? StreamResult::notRunning : StreamResult::refused);
                return;
            }
            // Recorded before the stream is started, so the extension hears of the client's
            // disconnection even if it then refuses the start.
            client->second.connectedTo.insert(stream.publisher);
            self->startConnected(connection, stream, responder);
        });
}

// The client must have an entry, as at() throws otherwise; both callers have just looked it up.
// The client is counted as started only once the extension agrees, so no frames go to it before
// that.
void CameraStreamBroker::startConnected(std::uint64_t connection, const PublishedStream& stream,
                                        const Responder& responder) {
    const Client& client = clients_.at(connection);
    service_.call(stream.publisher, camera::startClientStream, {client.clientID, stream.streamID}, {},
                  [self = shared_from_this(), connection, stream,
                   responder](TypedCallAnswer<camera::StartAnswer> answer) {
                      auto client = self->clients_.find(connection);
                      // A client gone meanwhile: the extension has heard of its
                      // disconnection after this start and stopped it.
                      if (client == self->clients_.end())
                          return;
                      const std::string who = "pid " + std::to_string(client->second.pid) + " (" +
                                              client->second.signingID.value_or("unsigned") + ")";
                      const std::string what = describe(stream);
                      if (answer.failed()) {
                          self->log("starting " + what + " for " + who + " failed: " + answer.error);
                          answerStream(responder, StreamResult::notRunning);
                          return;
                      }
                      if (!answer.body.started) {
                          self->log("the extension refused " + who + " at " + what);
                          answerStream(responder, StreamResult::refused);
                          return;
                      }
                      // The first start creates the entry with a count of 0; later ones find it
                      // and add to it.
                      Started& started = client->second.started[stream.objectID];
                      started.publisher = stream.publisher;
                      started.what = what;
                      // Only the step from 0 to 1 is logged. A second start raises the count to 2
                      // without a line, just as stop logs only the step back to 0.
                      if (started.count++ == 0)
                          self->log(who + " started " + what);
                      answerStream(responder, StreamResult::ok);
                  });
}

// Stopping an existing stream that the client has not started is answered with ok and changes
// nothing. An address that names no published stream still gets its error from addressed.
void CameraStreamBroker::stop(const Peer& peer, const camera::StreamAddress& address,
                              const Responder& responder) {
    const auto stream = addressed(address, responder);
    if (!stream)
        return;
    const std::uint32_t streamID = stream->objectID;
    auto client = clients_.find(peer.connection);
    if (client == clients_.end()) {
        answerStream(responder, StreamResult::ok);
        return;
    }
    auto started = client->second.started.find(streamID);
    // A stop reaches the extension only for a stream this client started.
    if (started == client->second.started.end() || started->second.count == 0) {
        answerStream(responder, StreamResult::ok);
        return;
    }
    // The count falls before the extension is asked, so after the last stop send no longer picks
    // this client, without waiting for the answer. The extension hears of each counted stop,
    // matching the start it got: with two starts, the first stop leaves 1 and is passed on too.
    if (--started->second.count == 0) {
        client->second.started.erase(started);
        log("pid " + std::to_string(peer.pid) + " stopped " + describe(*stream));
    }
    // The client gets ok whatever the extension answers; its start has already been taken off the
    // count.
    service_.call(
        stream->publisher, camera::stopClientStream, {client->second.clientID, stream->streamID}, {},
        [responder](TypedCallAnswer<camera::StopAnswer>) { answerStream(responder, StreamResult::ok); });
}

// Called by the extension that publishes a sink when it wants the next sample from one of its
// clients. The request is passed to that client and the answer comes back through the callback.
// The stream must be a sink of the caller, and the client must have started it; otherwise this
// throws before anyone is called.
void CameraStreamBroker::consume(const Peer& peer, const camera::ConsumeRequest& request,
                                 const Responder& responder) {
    const std::string& clientID = request.client;
    const auto stream = registry_->stream(peer.connection, request.stream);
    if (!stream || !stream->sink)
        throw std::invalid_argument("the extension publishes no such sink stream");
    std::uint64_t connection = 0;
    Client* client = clientByID(clientID, connection);
    if (client == nullptr)
        throw std::invalid_argument("the client is not connected");
    if (auto started = client->started.find(stream->objectID);
        started == client->started.end() || started->second.count == 0)
        throw std::invalid_argument("the client has not started the stream");
    // The client is given the object ID, the number it addresses the stream by, while the
    // extension used its own stream ID.
    service_.call(connection, camera::consumeFromFeeder, {stream->objectID}, {},
                  [self = shared_from_this(), feeder = connection, consumer = peer.connection,
                   responder](TypedCallAnswer<camera::ConsumedSample> answer) {
                      if (answer.failed()) {
                          responder.fail(answer.error);
                          return;
                      }
                      // Without exactly one descriptor there is no surface to hand over, so the
                      // extension is told there was no sample and gets no error.
                      if (answer.body.empty || answer.descriptors.size() != 1) {
                          responder.reply(camera::ConsumedSample{true, 0, false, {}}.encode());
                          return;
                      }
                      // at() throws when the sample has no "pixelBuffer". By now consume has
                      // returned, so the error is turned into a failed answer here, and the
                      // extension does not wait in vain.
                      try {
                          // The ledger reads the descriptor and the pixel buffer first, because
                          // the reply below moves the descriptors away. The consumer is entered as
                          // a holder before the surface is settled.
                          const std::uint64_t surface = self->surfaces_.arrived(
                              feeder, answer.descriptors[0].get(), answer.body.sample.at("pixelBuffer"));
                          self->surfaces_.held(consumer, surface);
                          traceMark(TraceMark::handedOver, surface);
                          responder.reply(answer.body.encode(), std::move(answer.descriptors));
                          self->surfaces_.settle(surface);
                      } catch (const std::exception& malformed) {
                          responder.fail(std::string("the client's sample is unusable: ") + malformed.what());
                      }
                  });
}

// Takes one frame from the extension and forwards it to the clients that have started the stream.
// The caller must publish the stream as a source and send the sample with exactly one descriptor,
// its surface.
void CameraStreamBroker::send(const Peer& peer, camera::SentSample sent, Message& notice) {
    const auto stream = registry_->stream(peer.connection, sent.stream);
    if (!stream || stream->sink || notice.descriptors.size() != 1 || !sent.sample)
        throw std::invalid_argument("a sample goes on a published source stream with its surface");
    const std::uint64_t surface = surfaces_.arrived(peer.connection, notice.descriptors[0].get(),
                                                    sent.sample->value("pixelBuffer", json()));
    // Built once for all readers, with the object ID they know in place of the extension's stream
    // ID. The sample is moved in here, so its pixel buffer had to be read before.
    const camera::ReceivedSample received{stream->objectID, sent.discontinuity, sent.hostTime,
                                          std::move(*sent.sample)};
    traceMark(TraceMark::forwarded, surface);
    for (const std::uint64_t reader : startedBy(stream->objectID)) {
        // A reader that holds 7 surfaces still gets this frame and then holds 8; the next one
        // skips it until it has released some. Other readers are not affected.
        if (surfaces_.heldBy(reader) >= readerHoldLimit)
            continue;
        Message event = protocol::eventMessage(camera::sampleReceived, received);
        // Each message needs a descriptor of its own, since the notice keeps the original for the
        // next reader. The duplicate is closed on exec, so a program started later does not
        // inherit it.
        event.descriptors.emplace_back(::fcntl(notice.descriptors[0].get(), F_DUPFD_CLOEXEC, 0));
        // The reader counts as a holder only if the duplicate was made and the message sent.
        // Otherwise it would be charged for a surface it never received and could not release.
        if (event.descriptors[0] && service_.sendTo(reader, std::move(event)))
            surfaces_.held(reader, surface);
    }
    // Comes after the loop, when all readers that got the frame are entered, and also runs when
    // there were none.
    surfaces_.settle(surface);
}

// Tells the clients feeding a sink when its output was scheduled. Unlike consume and send, it
// ignores a stream that does not fit, and the caller still gets its reply.
void CameraStreamBroker::scheduledOutput(const Peer& peer, const camera::ScheduledOutput& output) {
    const auto stream = registry_->stream(peer.connection, output.stream);
    if (!stream || !stream->sink)
        return;
    const camera::FedOutput fed{stream->objectID, output.sequenceNumber, output.hostTime};
    for (const std::uint64_t feeder : startedBy(stream->objectID))
        service_.sendTo(feeder, protocol::eventMessage(camera::outputScheduled, fed));
}

// Releases are booked under the sender's own connection, the same key that held and heldBy use.
void CameraStreamBroker::release(const Peer& peer, const surface::SurfaceRelease& release) {
    for (const std::uint64_t surface : release.surfaces)
        surfaces_.released(peer.connection, surface);
}

// A connection may have been a client, an extension or both, so both parts run for each one that
// ends.
void CameraStreamBroker::connectionEnded(const Peer& peer) {
    // A departed client: each extension it reached stops what it started
    // and then hears of the disconnection, both from this one notice.
    if (auto client = clients_.find(peer.connection); client != clients_.end()) {
        // Covers all extensions that accepted the client, including those where it has no stream
        // running. Nothing is left to do with the answers, so the callback is empty.
        for (const std::uint64_t publisher : client->second.connectedTo)
            service_.call(publisher, camera::disconnectClient, {client->second.clientID}, {},
                          [](TypedCallAnswer<protocol::Empty>) {});
        if (!client->second.started.empty())
            log("pid " + std::to_string(peer.pid) + " ended; the streams it started were stopped");
        // Erased before the loop below, so a process that read its own stream gets no advice to
        // start it again.
        clients_.erase(client);
    }
    // A departed extension: its clients' records of it go with it. A client
    // that fed or read it goes on running, unaware: the log says what it lost.
    for (auto& [connection, client] : clients_) {
        // Without this, start would take the client for connected and skip connectClient.
        client.connectedTo.erase(peer.connection);
        // The lines are written before the entries are erased, because the entries hold the only
        // description of the stream left here.
        for (const auto& entry : client.started)
            if (entry.second.publisher == peer.connection)
                log("pid " + std::to_string(client.pid) + " lost its start of " + entry.second.what +
                    ": the extension of pid " + std::to_string(peer.pid) + " ended; pid " +
                    std::to_string(client.pid) + " must start the stream again");
        std::erase_if(client.started,
                      [&](const auto& entry) { return entry.second.publisher == peer.connection; });
    }
    surfaces_.connectionEnded(peer.connection);
}

} // namespace

// The handlers share ownership of the broker, and with it the one ledger that all of them use.
void registerCameraStreamMethods(PlatformService& service, std::shared_ptr<CameraDeviceRegistry> registry) {
    auto broker = std::make_shared<CameraStreamBroker>(service, std::move(registry));
    service.registerMethod(camera::startStream,
                           [broker](const Peer& peer, camera::StreamAddress address, Message&,
                                    const Responder& responder) { broker->start(peer, address, responder); });
    service.registerMethod(camera::stopStream,
                           [broker](const Peer& peer, camera::StreamAddress address, Message&,
                                    const Responder& responder) { broker->stop(peer, address, responder); });
    service.registerMethod(
        camera::consume, [broker](const Peer& peer, camera::ConsumeRequest request, Message&,
                                  const Responder& responder) { broker->consume(peer, request, responder); });
    // The notice is passed on whole because the surface's descriptor travels in it, outside the
    // decoded sample. If send throws, the reply is not reached.
    service.registerMethod(camera::send, [broker](const Peer& peer, camera::SentSample sent, Message& notice,
                                                  const Responder& responder) {
        broker->send(peer, std::move(sent), notice);
        responder.reply();
    });
    service.registerMethod(
        camera::reportScheduledOutput,
        [broker](const Peer& peer, camera::ScheduledOutput output, Message&, const Responder& responder) {
            broker->scheduledOutput(peer, output);
            responder.reply();
        });
    // The release message belongs to the surface protocol but is handled here, since this broker's
    // ledger knows who holds the camera surfaces.
    service.registerMethod(surface::release, [broker](const Peer& peer, surface::SurfaceRelease release,
                                                      Message&, const Responder& responder) {
        broker->release(peer, release);
        responder.reply();
    });
    service.onConnectionEnded([broker](const Peer& peer) { broker->connectionEnded(peer); });
}

} // namespace ostrel::platform::service
