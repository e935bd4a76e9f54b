// A sink stream's consume requests: answered from the queue a client in
// this process filled, or through the machine's service for a client in
// another process, and handed to the completion handler as the client's
// delivery mode says.
#include "ClientsAndStreams.hpp"

#include <OstrelPlatform/DescribedError.hpp>
#include <OstrelPlatform/SampleTransport.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <chrono>

using namespace ostrel::platform::testing;

namespace ostrel::platform {

// Takes over the caller's reference to the sample buffer without retaining it, so the caller must
// not release it afterwards. Failures pass a null buffer, sequence number 0 and an error.
PendingCompletion::PendingCompletion(CMIOExtensionConsumeSampleBufferCompletionHandler handler,
                                     CMSampleBufferRef sampleBuffer, std::uint64_t sequenceNumber, bool more,
                                     std::shared_ptr<NSError> error)
    : handler_(std::move(handler)), sampleBuffer_(sampleBuffer), sequenceNumber_(sequenceNumber), more_(more),
      error_(std::move(error)) {}

// Releases the buffer whether or not the handler ran, so a held completion that is dropped does
// not leak it. A handler that wants the buffer for longer has to retain it.
PendingCompletion::~PendingCompletion() {
    if (sampleBuffer_ != nullptr)
        CFRelease(sampleBuffer_);
}

// Calls the handler at most once; a further call finds it cleared and does nothing.
void PendingCompletion::run() {
    if (handler_)
        handler_(sampleBuffer_, sequenceNumber_, CMIOExtensionStreamDiscontinuityFlagNone, more_, error_);
    handler_ = nullptr; // a handler runs once
}

// The caller must hold the mutex. Each entry owns one reference through a raw pointer, which
// clear() would not release, so they are released first.
void ExtensionConnection::dropQueueLocked() {
    for (const auto& queued : queue)
        CFRelease(queued.sampleBuffer);
    queue.clear();
}

// Answers one request. A remote client's request moves to the framework thread, with a shared
// reference keeping this connection alive until it has run; a local one takes the front of the
// queue here and is completed according to the delivery mode.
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
        // Read under the same lock as the queue, so the mode applied is the one in force when the
        // sample was taken.
        mode = delivery;
        // Checked before the queue, so a disconnected client gets this error even if samples were
        // still queued. Both failures use paramErr, so only the message tells them apart.
        if (!connected) {
            completion = std::make_shared<PendingCompletion>(
                std::move(handler), nullptr, 0, false,
                describedError(extensionErrorDomain, paramErr, "The client is not connected"));
        } else if (queue.empty()) {
            completion = std::make_shared<PendingCompletion>(
                std::move(handler), nullptr, 0, false,
                describedError(extensionErrorDomain, paramErr, "No sample buffer is waiting"));
        } else {
            // The entry's reference passes from the queue to the completion. Whether more samples
            // wait is judged after the pop: with two queued, the first request reports true and
            // the second false.
            const Queued next = queue.front();
            queue.pop_front();
            completion = std::make_shared<PendingCompletion>(std::move(handler), next.sampleBuffer,
                                                             next.sequenceNumber, !queue.empty(), nullptr);
        }
        // The handler does not run here: the completion is parked in held and waiters on changed
        // are woken.
        if (mode == CompletionDelivery::held) {
            held.push_back(std::move(completion));
            changed.notify_all();
            return;
        }
        changed.notify_all();
    }
    // The lock is released by now, so a handler may call consume again without deadlocking.
    // Immediate delivery runs it on the caller's thread, before consume returns.
    if (mode == CompletionDelivery::immediate)
        completion->run();
    else
        postToFrameworkThread([completion] { completion->run(); });
}

// Runs on the framework thread and blocks it until the service replies, so work posted behind it
// waits. Each outcome builds a temporary completion and runs it at once, so the handler hears of
// failures too; the delivery mode is not consulted.
void ExtensionConnection::consumeRemote(const std::string& streamID,
                                        CMIOExtensionConsumeSampleBufferCompletionHandler handler) {
    using namespace std::chrono_literals;
    noteFreshness(streamID);
    namespace camera = service::protocol::camera;
    service::ServiceReply reply =
        service::machineRequest(camera::consume, camera::ConsumeRequest{remoteClientID, streamID}, {}, 2s);
    // Covers a request that failed as a whole; the service's own error text is passed on in the
    // message.
    if (!reply.ok()) {
        PendingCompletion(std::move(handler), nullptr, 0, false,
                          describedError(extensionErrorDomain, paramErr,
                                         "The client's sample buffer did not arrive: " + reply.error))
            .run();
        return;
    }
    auto consumed = camera::ConsumedSample::decode(reply.body);
    // Exactly one descriptor must come with a sample, since descriptors[0] is taken below. A reply
    // with none or two is treated like an empty queue.
    if (consumed.empty || reply.descriptors.size() != 1) {
        PendingCompletion(std::move(handler), nullptr, 0, false,
                          describedError(extensionErrorDomain, paramErr, "No sample buffer is waiting"))
            .run();
        return;
    }
    CMSampleBufferRef sample = sampleFromTransport(consumed.sample, std::move(reply.descriptors[0]));
    // The reply was well formed but no sample buffer could be made from it, so the handler gets an
    // error instead of a null buffer marked as a success.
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

} // namespace ostrel::platform
