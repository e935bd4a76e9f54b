// The framework's stream and stream format objects.
#include "ClientsAndStreams.hpp"

#include <OstrelPlatform/DescribedError.hpp>

using namespace ostrel::platform;

// Moves sample buffers between a stream and its clients. A source stream passes each sent buffer
// straight to the local connections reading it and sends one further notice when remote starts
// exist; a sink stream hands consume requests to the client's connection and records the outputs
// reported as scheduled. Both directions update the shared StreamState under its mutex, wake
// waiters, and deliver after the lock is released. The format object holds its own reference to
// the format description from construction to destruction.
CMIOExtensionStreamFormat::CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription,
                                                     CMTime maxFrameDuration, CMTime minFrameDuration,
                                                     std::optional<std::vector<CMTime>> validFrameDurations)
    : formatDescription_(formatDescription), maxFrameDuration_(maxFrameDuration),
      minFrameDuration_(minFrameDuration), validFrameDurations_(std::move(validFrameDurations)) {
    if (formatDescription_ != nullptr)
        CFRetain(formatDescription_);
}

CMIOExtensionStreamFormat::~CMIOExtensionStreamFormat() {
    // Balances the constructor's retain; CFRelease must not be given null, so the test mirrors the
    // one there.
    if (formatDescription_ != nullptr)
        CFRelease(formatDescription_);
}

CMIOExtensionStream::CMIOExtensionStream(std::string localizedName, NSUUID streamID,
                                         CMIOExtensionStreamDirection direction,
                                         CMIOExtensionStreamClockType clockType,
                                         std::weak_ptr<CMIOExtensionStreamSource> source)
    : localizedName_(std::move(localizedName)), streamID_(streamID), direction_(direction),
      clockType_(clockType), source_(std::move(source)), state_(std::make_unique<StreamState>()) {}

CMIOExtensionStream::~CMIOExtensionStream() = default;

void CMIOExtensionStream::consumeSampleBufferFromClient(
    const std::shared_ptr<CMIOExtensionClient>& client,
    CMIOExtensionConsumeSampleBufferCompletionHandler completionHandler) {
    // A null client gives a null connection, so it is refused below like a client that is not
    // connected.
    std::shared_ptr<ExtensionConnection> connection = client ? ExtensionConnection::of(*client) : nullptr;
    if (direction_ != CMIOExtensionStreamDirectionSink || !connection) {
        auto error = describedError(extensionErrorDomain, paramErr,
                                    direction_ != CMIOExtensionStreamDirectionSink
                                        ? "Only a sink stream consumes sample buffers"
                                        : "The client is not connected");
        // A refused request still runs its completion handler, with the error, so the caller is
        // not left waiting. When both conditions fail, the direction is the one reported.
        PendingCompletion(std::move(completionHandler), nullptr, 0, false, std::move(error)).run();
        return;
    }
    connection->consume(*this, std::move(completionHandler));
}

void CMIOExtensionStream::notifyScheduledOutputChanged(
    const std::shared_ptr<CMIOExtensionScheduledOutput>& scheduledOutput) {
    if (!scheduledOutput || direction_ != CMIOExtensionStreamDirectionSink)
        return;
    bool remote;
    {
        std::lock_guard lock(state_->mutex);
        // Appending first and then dropping the oldest keeps at most keptRecords entries, newest
        // last.
        state_->scheduledOutputs.push_back(
            {scheduledOutput->sequenceNumber(), scheduledOutput->hostTimeInNanoseconds()});
        if (state_->scheduledOutputs.size() > keptRecords)
            state_->scheduledOutputs.pop_front();
        // This total keeps rising after old records are dropped, which is why
        // waitForScheduledOutputs compares against it and not against the deque's size.
        ++state_->scheduledOutputCount;
        state_->lastScheduledOutputNanoseconds = scheduledOutput->hostTimeInNanoseconds();
        // Copied under the lock so that the notice below can go out without holding it.
        remote = state_->remoteStarts > 0;
        state_->changed.notify_all();
    }
    if (remote)
        notifyMachineFeeder(*this, scheduledOutput->sequenceNumber(),
                            scheduledOutput->hostTimeInNanoseconds());
}

void CMIOExtensionStream::sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           std::uint64_t hostTimeInNanoseconds) {
    if (sampleBuffer == nullptr || direction_ != CMIOExtensionStreamDirectionSource)
        return;
    std::vector<std::shared_ptr<ExtensionConnection>> readers;
    bool remote;
    {
        std::lock_guard lock(state_->mutex);
        // Counts the call even when no client is reading.
        ++state_->sent;
        // Readers are weak references: expired ones are skipped, and the shared pointers collected
        // here keep the others alive through delivery. Remote connections are left out because the
        // single machine notice serves them.
        for (const auto& reader : state_->readers)
            if (auto connection = reader.lock(); connection && !connection->remote())
                readers.push_back(std::move(connection));
        remote = state_->remoteStarts > 0;
        state_->changed.notify_all();
    }
    // receive takes the connection's own mutex and may inspect pixels, so it runs after the
    // stream's mutex is released.
    for (const auto& reader : readers)
        reader->receive(sampleBuffer, discontinuity, hostTimeInNanoseconds);
    // One notice for all readers in other processes: the service fans it out.
    if (remote)
        sendToMachineReaders(*this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
}
