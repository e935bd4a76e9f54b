// Simulated client connections of a published camera extension.
#include "Internal.hpp"

#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/CodeSigningCalls.hpp>
#include <OstrelPlatform/DescribedError.hpp>
#include <OstrelPlatform/SampleTransport.hpp>
#include <OstrelPlatform/StatusText.hpp>
#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

using namespace ostrel::platform;
using namespace ostrel::platform::testing;

namespace ostrel::platform {
namespace {

// Fills the pixel fields of a record by reading the image in place; receive calls it when both
// record keeping and inspection are on. When the buffer cannot be locked, has no base address, no
// rows, or rows under 8 bytes, the fields are left untouched and pixelsInspected is not set, so a
// reader of the record must check that flag before the others.
void readPixels(CVPixelBufferRef pixels, ReceivedSample& sample) {
    if (CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess)
        return;
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    if (base != nullptr && sample.height > 0 && sample.bytesPerRow >= 8) {
        sample.pixelsInspected = true;
        static const std::uint8_t zeros[65536] = {};
        // Black here means that every byte of every row is zero, padding included, so opaque black
        // with a nonzero alpha byte does not count. Rows are compared against a 65536-byte block
        // of zeros, and a longer row would read past its end, so such an image is reported as not
        // black without comparing. The loop stops at the first row that differs.
        sample.black = sample.bytesPerRow <= sizeof zeros;
        for (std::size_t row = 0; row < sample.height && sample.black; ++row)
            sample.black = std::memcmp(base + row * sample.bytesPerRow, zeros, sample.bytesPerRow) == 0;
        std::memcpy(&sample.leadingBytes, base, 8);
        // The trailing bytes are the last 8 of the visible part of the last row, taking 4 bytes
        // per pixel. With a width of 1280 and 5184 bytes per row, rowPixels is 5120 and the copy
        // starts at byte 5112 of that row, before the padding. The minimum keeps the copy inside
        // the row when a pixel takes fewer than 4 bytes.
        const std::size_t rowPixels = std::min(sample.bytesPerRow, sample.width * 4);
        if (rowPixels >= 8)
            std::memcpy(&sample.trailingBytes,
                        base + (sample.height - 1) * sample.bytesPerRow + rowPixels - 8, 8);
    }
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
}

// Walks the devices and their streams in order and returns the first match. The text is parsed
// once and compared as a UUID, and a string that does not parse gives null just like an unknown
// ID, so callers have one case to handle.
std::shared_ptr<CMIOExtensionStream> findStream(const CMIOExtensionProvider& provider,
                                                const std::string& streamID) {
    std::optional<NSUUID> wanted;
    try {
        wanted.emplace(streamID);
    } catch (const std::invalid_argument&) {
        return nullptr; // not a UUID: no stream has it
    }
    for (const auto& device : provider.devices())
        for (const auto& stream : device->streams())
            if (stream->streamID() == *wanted)
                return stream;
    return nullptr;
}

// The lock must be the one that guards whatever `done` reads; it is released while waiting and
// held again on return. The result is the last answer of `done`, so a condition that is already
// met, or met just as the time runs out, still returns true.
bool waitFor(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, int timeoutMilliseconds,
             const std::function<bool()>& done) {
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), done);
}

// The camera's own freshness rule: a frame older than this is not shown.
constexpr std::uint64_t freshFrameNanoseconds = 500'000'000;

// Readers of a source stream, feeders of a sink stream.
std::vector<std::weak_ptr<ExtensionConnection>>& startersLocked(CMIOExtensionStream& stream) {
    auto& state = stream.state();
    return stream.direction() == CMIOExtensionStreamDirectionSource ? state.readers : state.feeders;
}

// The list holds weak pointers, so being listed does not keep a connection alive. startStream
// calls this only for a client's first start of the stream, which keeps the client listed once
// however often it starts.
void addStarter(CMIOExtensionStream& stream, const std::shared_ptr<ExtensionConnection>& connection) {
    auto& state = stream.state();
    std::lock_guard lock(state.mutex);
    startersLocked(stream).push_back(connection);
}

std::string describe(const CMIOExtensionClient& client) {
    return "pid " + std::to_string(client.pid()) + " (" + client.signingID().value_or("unsigned") + ")";
}

// The pid of another client that started `stream`, or 0.
std::int32_t otherFeeder(CMIOExtensionStream& stream, const ExtensionConnection* asking) {
    auto& state = stream.state();
    std::lock_guard lock(state.mutex);
    for (const auto& feeder : state.feeders)
        if (const auto other = feeder.lock(); other && other.get() != asking)
            return other->client->pid();
    return 0;
}

// Why the extension said no, from what the framework saw around its answer:
// which code-signing calls it made for the client, and who holds the stream.
void logRefusal(CMIOExtensionStream& stream, const ExtensionConnection& connection,
                const std::vector<CodeSigningCall>& calls) {
    // The order of the cases matters. An empty call list must be tested first, because the search
    // then also finds no failure and the last case would claim that a signature passed. A failed
    // call comes before a holder: with statuses 0 and then -5, the second call is named even if
    // another client feeds the stream.
    std::string reason;
    const auto failed =
        std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.status != 0; });
    if (calls.empty())
        reason = "before any code-signing call: the extension decided on its signing identifier or its "
                 "team setting";
    else if (failed != calls.end())
        reason = "by the code-signing check: " + failed->function + " returned " + statusText(failed->status);
    else if (const std::int32_t holder = otherFeeder(stream, &connection))
        reason = "while pid " + std::to_string(holder) + " feeds it";
    else
        reason = "after its code signature passed";
    const char* kind = stream.direction() == CMIOExtensionStreamDirectionSource ? "source" : "sink";
    writeSystemLog("cmio", describe(*connection.client) + " was refused at " + kind + " stream \"" +
                               stream.localizedName() + "\" " + reason);
}

// Clients in this process leave the count alone, so callers can call this without checking. Each
// +1 in startStream is paired with a -1 from a failed start, a stop or a disconnection.
void changeRemoteStarts(const ExtensionConnection& connection, CMIOExtensionStream& stream, int change) {
    if (!connection.remote())
        return;
    auto& state = stream.state();
    std::lock_guard lock(state.mutex);
    state.remoteStarts += change;
}

// Also sweeps out entries whose connection no longer exists. Removing a connection that is not
// listed does nothing, so callers need not check first.
void removeStarter(CMIOExtensionStream& stream, const ExtensionConnection* connection) {
    auto& state = stream.state();
    std::lock_guard lock(state.mutex);
    std::erase_if(startersLocked(stream), [&](const auto& reader) {
        const auto locked = reader.lock();
        return !locked || locked.get() == connection;
    });
}

} // namespace

ExtensionConnection::ExtensionConnection(std::weak_ptr<CMIOExtensionProvider> owner,
                                         std::shared_ptr<CMIOExtensionClient> framework, std::string remoteID)
    : provider(std::move(owner)), client(std::move(framework)), remoteClientID(std::move(remoteID)) {}

// No lock is needed despite the method's name: once the last owner is gone, nobody else can reach
// the queue.
ExtensionConnection::~ExtensionConnection() {
    dropQueueLocked();
}

// Null when the client was never linked to a connection, or when the connection is gone, since the
// client holds it weakly.
std::shared_ptr<ExtensionConnection> ExtensionConnection::of(const CMIOExtensionClient& frameworkClient) {
    return frameworkClient.connection_.lock();
}

// The queue owns one reference to each sample buffer, taken in enqueue. It is given back here, or
// passes to a completion when consume takes the buffer out. The caller holds the mutex, except in
// the destructor.
void ExtensionConnection::dropQueueLocked() {
    for (const auto& queued : queue)
        CFRelease(queued.sampleBuffer);
    queue.clear();
}

// Answers one request for a sink sample buffer, and answers it in every case: a disconnected
// client or an empty queue gives a completion with an error, no buffer and sequence number 0. The
// outcome is fixed now, under the lock, while the delivery mode decides when the handler hears of
// it. A client in another process is asked through the service instead, and the delivery mode does
// not apply to it.
void ExtensionConnection::consume(const CMIOExtensionStream& stream,
                                  CMIOExtensionConsumeSampleBufferCompletionHandler handler) {
    if (remote()) {
        {
            std::lock_guard lock(mutex);
            ++consumeRequests;
        }
        // The client's queue is in its own process: asked off the caller's
        // thread, which may be a camera's tick.
        postToFrameworkThread(
            [self = shared_from_this(), streamID = stream.streamID().UUIDString(),
             handler = std::move(handler)]() mutable { self->consumeRemote(streamID, std::move(handler)); });
        return;
    }
    std::shared_ptr<PendingCompletion> completion;
    CompletionDelivery mode;
    {
        std::lock_guard lock(mutex);
        ++consumeRequests;
        mode = delivery;
        if (!connected) {
            completion = std::make_shared<PendingCompletion>(
                std::move(handler), nullptr, 0, false,
                describedError(extensionErrorDomain, paramErr, "The client is not connected"));
        } else if (queue.empty()) {
            completion = std::make_shared<PendingCompletion>(
                std::move(handler), nullptr, 0, false,
                describedError(extensionErrorDomain, paramErr, "No sample buffer is waiting"));
        } else {
            // The queue's reference moves into the completion, so there is no retain or release
            // here. The `more` flag is worked out after the pop: with two buffers queued, the
            // first request reports more and the second does not.
            const Queued next = queue.front();
            queue.pop_front();
            completion = std::make_shared<PendingCompletion>(std::move(handler), next.sampleBuffer,
                                                             next.sequenceNumber, !queue.empty(), nullptr);
        }
        if (mode == CompletionDelivery::held) {
            held.push_back(std::move(completion));
            changed.notify_all();
            return;
        }
        changed.notify_all();
    }
    // The handler runs with the mutex released. One that asks for the next buffer straight away
    // comes back into consume, which would deadlock on a lock still held. In the other mode the
    // framework's thread runs completions in the order they were posted.
    if (mode == CompletionDelivery::immediate)
        completion->run();
    else
        postToFrameworkThread([completion] { completion->run(); });
}

void ExtensionConnection::receive(CMSampleBufferRef sampleBuffer, std::uint32_t discontinuity,
                                  std::uint64_t hostTimeInNanoseconds) {
    // The two settings are copied first, so that the pixel scan below can run without the lock and
    // does not hold up consume or the accessors. A change made by setReading meanwhile applies
    // from the next sample.
    bool keep, inspect;
    {
        std::lock_guard lock(mutex);
        keep = keepRecords;
        inspect = inspectPixels;
    }
    ReceivedSample sample;
    if (keep) {
        sample.hostTimeInNanoseconds = hostTimeInNanoseconds;
        sample.discontinuity = discontinuity;
        sample.presentationTime = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
        sample.duration = CMSampleBufferGetDuration(sampleBuffer);
        sample.decodeTime = CMSampleBufferGetDecodeTimeStamp(sampleBuffer);
        if (CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer)) {
            sample.pixelBuffer = image;
            sample.width = CVPixelBufferGetWidth(image);
            sample.height = CVPixelBufferGetHeight(image);
            sample.pixelFormat = CVPixelBufferGetPixelFormatType(image);
            sample.bytesPerRow = CVPixelBufferGetBytesPerRow(image);
            if (inspect)
                readPixels(image, sample);
        }
    }
    std::lock_guard lock(mutex);
    // Counted even when no record is kept, and never lowered when old records are dropped, so
    // waiting on a total works with records off and beyond the 1024 kept.
    ++receivedCount;
    if (keep) {
        received.push_back(sample);
        if (received.size() > keptRecords)
            received.pop_front();
    }
    changed.notify_all();
}

// Writes to the log only when the state flips, so a feeder that stays stale gives one line rather
// than one per request. Without the stream there is nothing to report and the flag stays as it
// was.
void ExtensionConnection::noteFreshness(const std::string& streamID) {
    auto owner = provider.lock();
    auto stream = owner ? findStream(*owner, streamID) : nullptr;
    if (!stream)
        return;
    std::uint64_t lastFrame;
    {
        auto& state = stream->state();
        std::lock_guard lock(state.mutex);
        lastFrame = state.lastScheduledOutputNanoseconds;
    }
    const std::uint64_t now = hostTimeNanoseconds();
    std::string change;
    {
        std::lock_guard lock(mutex);
        // Counting from the later of the two times gives a new feeder its full half second, even
        // when the stream's last frame is old and came from an earlier feeder. Feeding since 10.0
        // s with a last frame at 10.2 s, the feeder is fresh up to and including 10.7 s and stale
        // after that. If the last frame dates from before 10.0 s, the message says that none came
        // since it started.
        const std::uint64_t since = std::max(lastFrame, feedingSinceNanoseconds);
        const bool stale = now > since + freshFrameNanoseconds;
        if (stale == staleLogged)
            return;
        staleLogged = stale;
        change = stale
                     ? (lastFrame < feedingSinceNanoseconds ? " has sent no frame for 0.5 s since it started"
                                                            : " has had no new frame for 0.5 s") +
                           std::string(": readers get black frames")
                     : " has new frames again";
    }
    writeSystemLog("cmio", "sink stream \"" + stream->localizedName() + "\" fed by pid " +
                               std::to_string(client->pid()) + change);
}

// Runs on the framework's thread and blocks it for up to the 2 seconds allowed for the service's
// reply, so other work posted there waits as well. Every way out runs the handler exactly once,
// with paramErr and a description when no buffer could be had.
void ExtensionConnection::consumeRemote(const std::string& streamID,
                                        CMIOExtensionConsumeSampleBufferCompletionHandler handler) {
    using namespace std::chrono_literals;
    noteFreshness(streamID);
    namespace camera = service::protocol::camera;
    service::ServiceReply reply =
        service::machineRequest(camera::consume, camera::ConsumeRequest{remoteClientID, streamID}, {}, 2s);
    if (!reply.ok()) {
        PendingCompletion(std::move(handler), nullptr, 0, false,
                          describedError(extensionErrorDomain, paramErr,
                                         "The client's sample buffer did not arrive: " + reply.error))
            .run();
        return;
    }
    auto consumed = camera::ConsumedSample::decode(reply.body);
    // A sample arrives as its description in the body plus exactly one descriptor. Any other
    // number is treated like an empty queue, which also guards the access to the first descriptor
    // below.
    if (consumed.empty || reply.descriptors.size() != 1) {
        PendingCompletion(std::move(handler), nullptr, 0, false,
                          describedError(extensionErrorDomain, paramErr, "No sample buffer is waiting"))
            .run();
        return;
    }
    CMSampleBufferRef sample = sampleFromTransport(consumed.sample, std::move(reply.descriptors[0]));
    if (sample == nullptr) {
        PendingCompletion(
            std::move(handler), nullptr, 0, false,
            describedError(extensionErrorDomain, paramErr, "The client's sample buffer is unusable"))
            .run();
        return;
    }
    // The completion owns the sample buffer's one reference.
    PendingCompletion(std::move(handler), sample, consumed.sequenceNumber, consumed.more, nullptr).run();
}

// Asks the source for permission on every call, then registers the client, then starts the source.
// False covers an unknown stream, a gone provider, a disconnected client, a refusal and a failed
// start alike. The extension's code is called without the mutex held, because it may call back
// into consume or receive, which take it. As onClientQueue waits for its block, a caller already
// running on a serial client queue would wait for itself.
bool ExtensionConnection::startStream(const std::string& streamID) {
    auto owner = provider.lock();
    auto stream = owner ? findStream(*owner, streamID) : nullptr;
    auto source = stream ? stream->source() : nullptr;
    {
        std::lock_guard lock(mutex);
        if (!source || !connected)
            return false;
    }
    bool authorized = false;
    std::vector<CodeSigningCall> calls;
    {
        // The watch must exist before the source is asked, and its calls are copied out before it
        // ends, since logRefusal needs them afterwards.
        const CodeSigningWatch watch(client->pid());
        onClientQueue(*owner, [&] { authorized = source->authorizedToStartStreamForClient(client); });
        calls = watch.calls();
    }
    if (!authorized) {
        logRefusal(*stream, *this, calls);
        return false;
    }
    // A reader is registered before the start, so the first frame a started
    // stream sends reaches it.
    bool firstStart = false;
    {
        std::lock_guard lock(mutex);
        // Starts are counted per stream. Two starts by one client give counts 1 and 2: only the
        // first lists it as a reader or feeder, but the source is started both times. An entry
        // whose stream is gone locks to null and cannot match, as the stream is not null here.
        auto entry = std::find_if(started.begin(), started.end(),
                                  [&](const auto& entry) { return entry.stream.lock() == stream; });
        if (entry == started.end())
            entry = started.insert(started.end(), {stream, 0});
        firstStart = entry->count++ == 0;
    }
    if (firstStart)
        addStarter(*stream, shared_from_this());
    // A new spell of feeding starts the freshness clock again and forgets the old verdict, so
    // noteFreshness does not judge this feeder by what happened before.
    if (firstStart && stream->direction() == CMIOExtensionStreamDirectionSink) {
        std::lock_guard lock(mutex);
        feedingSinceNanoseconds = hostTimeNanoseconds();
        staleLogged = false;
    }
    // Raised before the source starts, so that what the stream does during its start already
    // counts as wanted by a client in another process.
    changeRemoteStarts(*this, *stream, +1);
    bool running = false;
    onClientQueue(*owner, [&] {
        std::shared_ptr<NSError> error;
        running = source->startStreamAndReturnError(&error);
    });
    if (running)
        return true;
    // A failed start undoes only its own share. If the same client had started the stream before,
    // the count goes from 2 back to 1 and the client stays listed. At 0 the entry remains in the
    // list, and the next start finds it and counts as a first one again.
    changeRemoteStarts(*this, *stream, -1);
    bool lastStart = false;
    {
        std::lock_guard lock(mutex);
        for (auto& entry : started)
            if (entry.stream.lock() == stream)
                lastStart = --entry.count == 0;
    }
    if (lastStart)
        removeStarter(*stream, this);
    return false;
}

// True only when this client had started the stream and the source reports that it stopped. The
// count and the listing are taken back before the source is asked and stay so whatever it answers.
bool ExtensionConnection::stopStream(const std::string& streamID) {
    auto owner = provider.lock();
    auto stream = owner ? findStream(*owner, streamID) : nullptr;
    auto source = stream ? stream->source() : nullptr;
    if (!source)
        return false;
    bool wasStarted = false, lastStart = false;
    {
        std::lock_guard lock(mutex);
        // Entries stay in the list at count 0, so finding the stream is not enough: without the
        // test for a positive count, a second stop after a single start would reach the source and
        // bring the count to -1.
        for (auto& entry : started)
            if (entry.stream.lock() == stream && entry.count > 0) {
                wasStarted = true;
                lastStart = --entry.count == 0;
            }
    }
    // Another client's stream is not this client's to stop.
    if (!wasStarted)
        return false;
    if (lastStart)
        removeStarter(*stream, this);
    changeRemoteStarts(*this, *stream, -1);
    bool stopped = false;
    onClientQueue(*owner, [&] {
        std::shared_ptr<NSError> error;
        stopped = source->stopStreamAndReturnError(&error);
    });
    return stopped;
}

// Only the first call acts, so a client that disconnects explicitly can be destroyed later without
// the provider being told twice. If the provider or its source is gone, the queue is still emptied
// but nobody is notified.
void ExtensionConnection::disconnect() {
    std::vector<Started> running;
    {
        std::lock_guard lock(mutex);
        if (!connected)
            return;
        // The flag and the swap happen under one lock: later starts are turned away, later stops
        // find no entry, and the loop below works on a list that no other thread touches.
        // Completions already held are kept and can still be delivered.
        connected = false;
        dropQueueLocked();
        running.swap(started);
        changed.notify_all();
    }
    auto owner = provider.lock();
    auto source = owner ? owner->source() : nullptr;
    if (!source)
        return;
    // What the departed client left running is stopped before the provider
    // hears of the disconnection: a stop that came after would end whatever
    // a newer client started meanwhile.
    for (const auto& entry : running) {
        auto stream = entry.stream.lock();
        auto streamSource = stream ? stream->source() : nullptr;
        if (!streamSource)
            continue;
        removeStarter(*stream, this);
        // The source was started once for each counted start, so it is stopped as many times: a
        // count of 2 gives two stops. An entry at 0 gives none.
        for (int i = 0; i < entry.count; ++i) {
            changeRemoteStarts(*this, *stream, -1);
            onClientQueue(*owner, [&] {
                std::shared_ptr<NSError> error;
                streamSource->stopStreamAndReturnError(&error);
            });
        }
    }
    onClientQueue(*owner, [&] { source->disconnectClient(client); });
}

} // namespace ostrel::platform

namespace ostrel::platform::testing {

ExtensionClient::ExtensionClient(std::shared_ptr<ExtensionConnection> connection)
    : connection_(std::move(connection)) {}

// Null means there was no provider source, which is reported here, or that the source refused, in
// which case filling the error is up to it. A refused client never becomes an ExtensionClient, so
// the source gets no disconnection for it.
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
    // Linked before the source hears of the client, so that a lookup through `of` already finds
    // the connection while connectClient runs.
    connection->link();
    bool accepted = false;
    onClientQueue(*provider, [&] { accepted = source->connectClient(frameworkClient, error); });
    if (!accepted)
        return nullptr;
    return std::shared_ptr<ExtensionClient>(new ExtensionClient(std::move(connection)));
}

// Streams left running are stopped and the provider is told here, so dropping the last reference
// to a client can run the extension's code and wait for it.
ExtensionClient::~ExtensionClient() {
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

// Every call uses up a number, even when the buffer is null or the client is disconnected and
// nothing is queued. Three calls with a null in the second return 1, 2 and 3, and the consumer
// sees only 1 and 3.
std::uint64_t ExtensionClient::enqueue(CMSampleBufferRef sampleBuffer) {
    std::lock_guard lock(connection_->mutex);
    const std::uint64_t sequenceNumber = connection_->nextSequenceNumber++;
    if (sampleBuffer != nullptr && connection_->connected) {
        CFRetain(sampleBuffer);
        connection_->queue.push_back({sampleBuffer, sequenceNumber});
    }
    return sequenceNumber;
}

std::size_t ExtensionClient::queuedSampleBuffers() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->queue.size();
}

// Applies to requests made from now on. Completions already held stay there until
// deliverHeldCompletion hands them over.
void ExtensionClient::setCompletionDelivery(CompletionDelivery delivery) {
    std::lock_guard lock(connection_->mutex);
    connection_->delivery = delivery;
}

std::size_t ExtensionClient::heldCompletions() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->held.size();
}

// Delivers the oldest held completion, one per call, and returns false when there is none. It is
// taken out under the lock but run after it, because its handler may ask for the next buffer.
bool ExtensionClient::deliverHeldCompletion() {
    std::shared_ptr<PendingCompletion> completion;
    {
        std::lock_guard lock(connection_->mutex);
        if (connection_->held.empty())
            return false;
        completion = std::move(connection_->held.front());
        connection_->held.pop_front();
    }
    completion->run();
    return true;
}

std::uint64_t ExtensionClient::consumeRequests() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->consumeRequests;
}

// A copy of the latest records, 1024 at most, so it can be shorter than receivedCount: after 1500
// recorded samples it holds the last 1024.
std::vector<ReceivedSample> ExtensionClient::received() const {
    std::lock_guard lock(connection_->mutex);
    return {connection_->received.begin(), connection_->received.end()};
}

std::uint64_t ExtensionClient::receivedCount() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->receivedCount;
}

// Drops the records but not the total, so a later waitForReceived must still count from the
// connection's beginning.
void ExtensionClient::clearReceived() {
    std::lock_guard lock(connection_->mutex);
    connection_->received.clear();
}

// Waits for a total, not for that many new samples. To wait for 5 more after 20 have arrived, pass
// 25.
bool ExtensionClient::waitForReceived(std::uint64_t count, int timeoutMilliseconds) const {
    std::unique_lock lock(connection_->mutex);
    return waitFor(connection_->changed, lock, timeoutMilliseconds,
                   [&] { return connection_->receivedCount >= count; });
}

// With keepRecords off, samples are only counted and inspectPixels has no effect. With only
// inspectPixels off, records keep times and format but skip the scan of the whole image.
void ExtensionClient::setReading(bool keepRecords, bool inspectPixels) {
    std::lock_guard lock(connection_->mutex);
    connection_->keepRecords = keepRecords;
    connection_->inspectPixels = inspectPixels;
}

std::vector<ScheduledOutputRecord> scheduledOutputs(const CMIOExtensionStream& stream) {
    auto& state = stream.state();
    std::lock_guard lock(state.mutex);
    return {state.scheduledOutputs.begin(), state.scheduledOutputs.end()};
}

// Compares the running total rather than the number of stored records, which stops growing at its
// limit, so a count above that limit can still be reached.
bool waitForScheduledOutputs(const CMIOExtensionStream& stream, std::size_t count, int timeoutMilliseconds) {
    auto& state = stream.state();
    std::unique_lock lock(state.mutex);
    return waitFor(state.changed, lock, timeoutMilliseconds,
                   [&] { return state.scheduledOutputCount >= count; });
}

std::uint64_t sentSampleBuffers(const CMIOExtensionStream& stream) {
    auto& state = stream.state();
    std::lock_guard lock(state.mutex);
    return state.sent;
}

} // namespace ostrel::platform::testing
