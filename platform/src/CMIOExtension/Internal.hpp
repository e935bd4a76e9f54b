// The framework's side of camera-extension clients and streams. Shared by
// the CMIOExtension sources only.
#pragma once

#include <CoreMediaIO/CMIOExtension.hpp>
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
        *out = NSError::errorWithDomain(extensionErrorDomain, code, std::move(description));
}

// The per-stream bookkeeping of the framework: who reads a source stream and
// what a sink stream reported.
struct StreamState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::weak_ptr<ExtensionConnection>> readers;
    std::vector<testing::ScheduledOutputRecord> scheduledOutputs;
    std::uint64_t sent = 0;
};

// A consume request's outcome, waiting to be handed to its completion
// handler. Owns one reference to the sample buffer until then.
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

// Publishes the provider's devices again when it is the one the service
// publishes (its devices changed).
void providerDevicesChanged(const CMIOExtensionProvider& provider);

// Runs work on the framework's own thread, in order.
void postToFrameworkThread(std::function<void()> work);

// One simulated client connection: its framework client object, the sample
// buffers it queued for a sink stream, the streams it started and what it
// received as a reader.
class ExtensionConnection : public std::enable_shared_from_this<ExtensionConnection> {
public:
    ExtensionConnection(std::weak_ptr<CMIOExtensionProvider> provider,
                        std::shared_ptr<CMIOExtensionClient> client);
    ~ExtensionConnection();

    static std::shared_ptr<ExtensionConnection> of(const CMIOExtensionClient& client);
    void link() { client->connection_ = weak_from_this(); }

    void consume(CMIOExtensionConsumeSampleBufferCompletionHandler handler);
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
    std::vector<testing::ReceivedSample> received;
    std::uint64_t receivedCount = 0;

    void dropQueueLocked();
};

} // namespace ostrel::platform
