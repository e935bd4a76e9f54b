// Test control of the camera-extension side of the platform, next to
// Testing.hpp: the extension's main bundle, the code-signing services, and
// the system's side of a published camera extension (clients that connect,
// start and stop streams, feed a sink stream and read a source stream).
// Deliverables never include it.
//
// Threads: every function and method here may be called from any thread.
// Calls into the extension's sources run on the calling thread, which plays
// a framework thread.
#pragma once

#include <CoreMediaIO/CMIOExtension.hpp>
#include <Foundation/NSBundle.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::testing {

// ---- Main bundle ----------------------------------------------------------
// Replaces the info dictionary of NSBundle::mainBundle() until
// restoreMainBundle() or the next setWorld()/reset().
void setMainBundleInfoDictionary(const NSPropertyListDictionary& info);
void restoreMainBundle();

// ---- Code signing ---------------------------------------------------------
// Calls of SecCodeCopyGuestWithAttributes, SecRequirementCreateWithString and
// SecCodeCheckValidity made so far in this process. Code identities live in
// World::codeIdentities.
std::uint64_t codeSigningCallCount();

// ---- Camera extensions: the system's side ---------------------------------
// The provider that startServiceWithProvider published last, or null.
// setWorld()/reset() end the service.
std::shared_ptr<CMIOExtensionProvider> publishedProvider();
// Ends the service of `provider` if it is the published one, as the
// extension process's end does: its devices leave the system.
void stopService(const std::shared_ptr<CMIOExtensionProvider>& provider);

// Where the completion of a consume request runs.
enum class CompletionDelivery {
    immediate,       // on the requesting thread, before consumeSampleBufferFromClient returns
    held,            // kept until the test delivers it (deliverHeldCompletion)
    frameworkThread, // on a thread of the framework, soon after the request
};

struct ExtensionClientIdentity {
    std::optional<std::string> signingID;
    std::int32_t pid = 0;
    std::optional<NSUUID> clientID; // a new one when absent
};

// What a reading client received with one sample buffer.
struct ReceivedSample {
    std::uint64_t hostTimeInNanoseconds = 0;
    std::uint32_t discontinuity = 0;
    CMTime presentationTime{};
    CMTime duration{};
    CMTime decodeTime{};
    const void* pixelBuffer = nullptr; // identity only, not retained
    std::size_t width = 0;
    std::size_t height = 0;
    std::uint32_t pixelFormat = 0;
    std::size_t bytesPerRow = 0;
    // Filled when the client inspects pixels (the default):
    bool pixelsInspected = false;
    bool black = false;              // every byte of every row is 0
    std::uint64_t leadingBytes = 0;  // the first 8 bytes of the first row
    std::uint64_t trailingBytes = 0; // the last 8 bytes of the last row's pixels
};

struct ScheduledOutputRecord {
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeInNanoseconds = 0;
};

// In a machine, the latest scheduled outputs the extensions reported to this
// process as a feeding client (the hardware interface keeps a few).
std::vector<ScheduledOutputRecord> receivedScheduledOutputs();
bool waitForReceivedScheduledOutputs(std::uint64_t count, int timeoutMilliseconds = 10000);

// A simulated client process of a published camera extension. Connecting
// makes the framework's client object and calls the provider source's
// connectClient:error:; destroying a connected client disconnects it.
class ExtensionClient {
public:
    // Null (and *error set) when the provider source refuses the client.
    static std::shared_ptr<ExtensionClient> connect(const std::shared_ptr<CMIOExtensionProvider>& provider,
                                                    ExtensionClientIdentity identity,
                                                    std::shared_ptr<NSError>* error = nullptr);
    ~ExtensionClient();
    ExtensionClient(const ExtensionClient&) = delete;
    ExtensionClient& operator=(const ExtensionClient&) = delete;

    // The framework's client object that the sources see.
    std::shared_ptr<CMIOExtensionClient> client() const;

    // Asks the stream's source authorizedToStartStreamForClient:, then
    // startStreamAndReturnError:. False when the stream is unknown, the
    // client is refused or the start fails. While a start of a source stream
    // is not matched by a stop, the client reads the stream.
    bool startStream(const std::string& streamID);
    // Passes the stop on to the stream's source, as the client asks for it,
    // also without a matching start.
    bool stopStream(const std::string& streamID);
    // Calls the provider source's disconnectClient:, then stops every stream
    // this client started and did not stop (once per start), as the system
    // does for a client that went away. Queued sample buffers are dropped;
    // held completions stay deliverable.
    void disconnect();
    bool connected() const;

    // ---- Feeding a sink stream
    // Queues the sample buffer (retained) for the consume requests that name
    // this client; returns its sequence number (1, 2, ... per client).
    std::uint64_t enqueue(CMSampleBufferRef sampleBuffer);
    std::size_t queuedSampleBuffers() const;
    void setCompletionDelivery(CompletionDelivery delivery);
    std::size_t heldCompletions() const;
    // Runs the oldest held completion on the calling thread; false when none.
    bool deliverHeldCompletion();
    // Consume requests that named this client so far.
    std::uint64_t consumeRequests() const;

    // ---- Reading a source stream
    std::vector<ReceivedSample> received() const;
    std::uint64_t receivedCount() const;
    void clearReceived();
    // Waits until at least `count` samples have arrived; false on timeout.
    bool waitForReceived(std::uint64_t count, int timeoutMilliseconds = 10000) const;
    // Whether to read the pixels of each received buffer (black, leading and
    // trailing bytes) and whether to keep a record of each; counting goes on.
    void setReading(bool keepRecords, bool inspectPixels);

private:
    explicit ExtensionClient(std::shared_ptr<ExtensionConnection> connection);
    std::shared_ptr<ExtensionConnection> connection_;
};

// The scheduled outputs a sink stream has notified so far, in order.
std::vector<ScheduledOutputRecord> scheduledOutputs(const CMIOExtensionStream& stream);
bool waitForScheduledOutputs(const CMIOExtensionStream& stream, std::size_t count,
                             int timeoutMilliseconds = 10000);
// Sample buffers sent on a source stream so far, read or not.
std::uint64_t sentSampleBuffers(const CMIOExtensionStream& stream);

} // namespace ostrel::platform::testing
