// The framework's side of camera-extension clients and streams: each
// client's connection, each stream's bookkeeping, the framework's thread and
// the links to the machine's service. Shared by the CMIOExtension sources
// only.
#pragma once

#include <CoreMediaIO/CMIOExtension.hpp>
#include <OstrelPlatform/CodeSigningCalls.hpp>
#include <OstrelPlatform/DescribedError.hpp>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/MacErrors.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::platform {

inline constexpr char extensionErrorDomain[] = "CMIOExtensionErrorDomain";

// Stores a new framework error in `out` when the caller asked for one.
inline void reportError(std::shared_ptr<NSError>* out, long code, std::string description = {}) {
    if (out != nullptr)
        *out = describedError(extensionErrorDomain, code, std::move(description));
}

// Records a stream or reader keeps of what it did: the latest ones only, so
// a long-running process keeps flat memory.
inline constexpr std::size_t keptRecords = 1024;

// The per-stream bookkeeping of the framework: who reads a source stream and
// what a sink stream reported.
struct StreamState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::weak_ptr<ExtensionConnection>> readers;
    // Clients that started a sink stream: who holds it when another is refused.
    std::vector<std::weak_ptr<ExtensionConnection>> feeders;
    // Host time of the newest scheduled output: when the extension last took
    // a frame from its feeder.
    std::uint64_t lastScheduledOutputNanoseconds = 0;
    std::deque<testing::ScheduledOutputRecord> scheduledOutputs; // the latest keptRecords
    std::uint64_t scheduledOutputCount = 0;
    std::uint64_t sent = 0;
    // Starts by clients in other processes that have not been stopped: what
    // the stream does must then also reach the machine's service.
    int remoteStarts = 0;
};

// A consume request's outcome, waiting to be handed to its completion
// handler. Owns one reference to the sample buffer until then
// (SinkConsumption.cpp).
class PendingCompletion {
public:
    PendingCompletion(CMIOExtensionConsumeSampleBufferCompletionHandler handler,
                      CMSampleBufferRef sampleBuffer, std::uint64_t sequenceNumber, bool more,
                      std::shared_ptr<NSError> error);
    ~PendingCompletion();
    PendingCompletion(const PendingCompletion&) = delete;
    PendingCompletion& operator=(const PendingCompletion&) = delete;
    void run();

private:
    CMIOExtensionConsumeSampleBufferCompletionHandler handler_;
    CMSampleBufferRef sampleBuffer_;
    std::uint64_t sequenceNumber_;
    bool more_;
    std::shared_ptr<NSError> error_;
};

// Calls into the extension's sources run on the provider's client queue
// when it has one, else on the calling thread.
inline void onClientQueue(const CMIOExtensionProvider& provider, const std::function<void()>& call) {
    if (dispatch_queue_t queue = provider.clientQueue())
        dispatch_sync(queue, call);
    else
        call();
}

// The provider this process serves to the system, if any.
std::shared_ptr<CMIOExtensionProvider> servedProvider();

// Publishes the provider's devices again when it is the one the service
// publishes (its devices changed).
void providerDevicesChanged(const CMIOExtensionProvider& provider);

// Runs work on the framework's own thread, in order (FrameworkThread.cpp).
void postToFrameworkThread(std::function<void()> work);

// The provider's stream with this ID (a UUID string), or null.
std::shared_ptr<CMIOExtensionStream> findStream(const CMIOExtensionProvider& provider,
                                                const std::string& streamID);

// One simulated client connection: its framework client object, the sample
// buffers it queued for a sink stream, the streams it started and what it
// received as a reader. Its rules live in ClientRules.cpp, its consume
// requests in SinkConsumption.cpp, what it received in StreamRecords.cpp and
// the log of why a reader sees black in BlackCameraLog.cpp.
class ExtensionConnection : public std::enable_shared_from_this<ExtensionConnection> {
public:
    // `remoteClientID`: the service's name of a client in another process
    // (empty for one in this process).
    ExtensionConnection(std::weak_ptr<CMIOExtensionProvider> provider,
                        std::shared_ptr<CMIOExtensionClient> client, std::string remoteClientID = {});
    ~ExtensionConnection();

    static std::shared_ptr<ExtensionConnection> of(const CMIOExtensionClient& client);
    void link() { client->connection_ = weak_from_this(); }
    // The stream's bookkeeping, which the stream keeps private to the framework.
    static StreamState& stateOf(const CMIOExtensionStream& stream) { return stream.state(); }

    // The framework's rules for a client: a start reaches the stream source
    // only once it authorised this client; a stop only for a stream this
    // client started; a disconnection first stops what it started, then
    // tells the provider.
    bool startStream(const std::string& streamID);
    bool stopStream(const std::string& streamID);
    void disconnect();

    void consume(const CMIOExtensionStream& stream,
                 CMIOExtensionConsumeSampleBufferCompletionHandler handler);
    void receive(CMSampleBufferRef sampleBuffer, std::uint32_t discontinuity,
                 std::uint64_t hostTimeInNanoseconds);

    struct Queued {
        CMSampleBufferRef sampleBuffer; // retained
        std::uint64_t sequenceNumber;
    };
    struct Started {
        std::weak_ptr<CMIOExtensionStream> stream;
        int count;
    };

    const std::weak_ptr<CMIOExtensionProvider> provider;
    const std::shared_ptr<CMIOExtensionClient> client;
    const std::string remoteClientID;
    bool remote() const { return !remoteClientID.empty(); }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool connected = true;
    std::deque<Queued> queue;
    std::uint64_t nextSequenceNumber = 1;
    testing::CompletionDelivery delivery = testing::CompletionDelivery::immediate;
    std::deque<std::shared_ptr<PendingCompletion>> held;
    std::uint64_t consumeRequests = 0;
    std::vector<Started> started;
    bool keepRecords = true;
    bool inspectPixels = true;
    std::deque<testing::ReceivedSample> received; // the latest keptRecords
    std::uint64_t receivedCount = 0;
    // Feeding a sink from another process: since when (host time), and
    // whether the log was told that no fresh frame came (framework thread).
    std::uint64_t feedingSinceNanoseconds = 0;
    bool staleLogged = false;

    void dropQueueLocked();

private:
    void consumeRemote(const std::string& streamID,
                       CMIOExtensionConsumeSampleBufferCompletionHandler handler);
    // Tells the system log when the extension stops or starts again taking
    // fresh frames from this feeder (framework thread, before each consume).
    void noteFreshness(const std::string& streamID);
    // Tells the system log why the stream's source refused this client, from
    // the code-signing calls it made for it and who holds the stream.
    void logRefusal(const CMIOExtensionStream& stream, const std::vector<CodeSigningCall>& calls) const;
};

// Takes the calls of the machine's service for this process's published
// provider: clients of other processes connecting, starting and stopping
// streams, and disconnecting (MachineClients.cpp).
void serveMachineClients();

// What a source stream sends also goes to the service for the readers in
// other processes; a sink's scheduled output to its feeding client there.
void sendToMachineReaders(const CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                          std::uint32_t discontinuity, std::uint64_t hostTimeInNanoseconds);
void notifyMachineFeeder(const CMIOExtensionStream& stream, std::uint64_t sequenceNumber,
                         std::uint64_t hostTimeInNanoseconds);

} // namespace ostrel::platform
