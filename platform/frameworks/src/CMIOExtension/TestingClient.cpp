// The testing API's simulated client process of a camera extension: it
// connects through the provider source, then drives its framework
// connection (starts, stops, sample buffers for a sink and their
// completions).
#include "ClientsAndStreams.hpp"

namespace ostrel::platform::testing {

// Plays the part of a client process in tests by wrapping one ExtensionConnection. connect builds
// the framework client and the connection, links them and asks the provider's source to accept; a
// client object exists only if it does. After that, stream starts and stops are forwarded, while
// buffers and held completions pass through queues guarded by the connection's mutex.
ExtensionClient::ExtensionClient(std::shared_ptr<ExtensionConnection> connection)
    : connection_(std::move(connection)) {}

std::shared_ptr<ExtensionClient>
ExtensionClient::connect(const std::shared_ptr<CMIOExtensionProvider>& provider,
                         ExtensionClientIdentity identity, std::shared_ptr<NSError>* error) {
    auto source = provider ? provider->source() : nullptr;
    if (!source) {
        reportError(error, paramErr, "No provider to connect to");
        return nullptr;
    }
    auto frameworkClient = std::make_shared<CMIOExtensionClient>(identity.clientID.value_or(NSUUID()),
                                                                 std::move(identity.signingID), identity.pid);
    auto connection = std::make_shared<ExtensionConnection>(provider, frameworkClient);
    // Linking comes before the source is asked, so the connection is already in place while
    // connectClient runs.
    connection->link();
    bool accepted = false;
    // accepted is captured by reference and read on the next line, so onClientQueue has to finish
    // the closure before it returns.
    onClientQueue(*provider, [&] { accepted = source->connectClient(frameworkClient, error); });
    if (!accepted)
        return nullptr;
    return std::shared_ptr<ExtensionClient>(new ExtensionClient(std::move(connection)));
}

ExtensionClient::~ExtensionClient() {
    // Also runs after an explicit disconnect(), so the connection's disconnect has to tolerate a
    // second call.
    disconnect();
}

std::shared_ptr<CMIOExtensionClient> ExtensionClient::client() const {
    return connection_->client;
}

bool ExtensionClient::connected() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->connected;
}

bool ExtensionClient::startStream(const std::string& streamID) {
    return connection_->startStream(streamID);
}

bool ExtensionClient::stopStream(const std::string& streamID) {
    return connection_->stopStream(streamID);
}

void ExtensionClient::disconnect() {
    connection_->disconnect();
}

std::uint64_t ExtensionClient::enqueue(CMSampleBufferRef sampleBuffer) {
    std::lock_guard lock(connection_->mutex);
    // The number is used up even if the buffer is null or the client disconnected. If such a call
    // returns 5, nothing is queued and the next call returns 6.
    const std::uint64_t sequenceNumber = connection_->nextSequenceNumber++;
    if (sampleBuffer != nullptr && connection_->connected) {
        // The queue entry owns this reference, which keeps the buffer alive after the caller
        // releases its own.
        CFRetain(sampleBuffer);
        connection_->queue.push_back({sampleBuffer, sequenceNumber});
    }
    return sequenceNumber;
}

std::size_t ExtensionClient::queuedSampleBuffers() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->queue.size();
}

void ExtensionClient::setCompletionDelivery(CompletionDelivery delivery) {
    std::lock_guard lock(connection_->mutex);
    // Changes the mode alone; completions already held stay in their queue.
    connection_->delivery = delivery;
}

std::size_t ExtensionClient::heldCompletions() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->held.size();
}

bool ExtensionClient::deliverHeldCompletion() {
    std::shared_ptr<PendingCompletion> completion;
    {
        std::lock_guard lock(connection_->mutex);
        if (connection_->held.empty())
            return false;
        // Takes the oldest completion first, so held completions are delivered in the order they
        // were queued.
        completion = std::move(connection_->held.front());
        connection_->held.pop_front();
    }
    // Runs outside the lock because the handler may call back into this client, and locking the
    // same mutex again on this thread would deadlock.
    completion->run();
    return true;
}

std::uint64_t ExtensionClient::consumeRequests() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->consumeRequests;
}

} // namespace ostrel::platform::testing
