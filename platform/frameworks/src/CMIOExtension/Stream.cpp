#include "Internal.hpp"

#include <OstrelPlatform/DescribedError.hpp>
#include <thread>

using namespace ostrel::platform;

namespace ostrel::platform {

PendingCompletion::PendingCompletion(CMIOExtensionConsumeSampleBufferCompletionHandler handler,
                                     CMSampleBufferRef sampleBuffer, std::uint64_t sequenceNumber, bool more,
                                     std::shared_ptr<NSError> error)
    : handler_(std::move(handler)), sampleBuffer_(sampleBuffer), sequenceNumber_(sequenceNumber), more_(more),
      error_(std::move(error)) {}

PendingCompletion::~PendingCompletion() {
    if (sampleBuffer_ != nullptr)
        CFRelease(sampleBuffer_);
}

void PendingCompletion::run() {
    if (handler_)
        handler_(sampleBuffer_, sequenceNumber_, CMIOExtensionStreamDiscontinuityFlagNone, more_, error_);
    handler_ = nullptr; // a handler runs once
}

namespace {

struct FrameworkThread {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> work;
    bool running = false;
};

FrameworkThread& frameworkThread() {
    // Lives for the whole process: its thread may still be delivering when
    // static destructors run.
    static FrameworkThread* thread = new FrameworkThread;
    return *thread;
}

} // namespace

void postToFrameworkThread(std::function<void()> work) {
    auto& framework = frameworkThread();
    std::lock_guard lock(framework.mutex);
    framework.work.push_back(std::move(work));
    if (!framework.running) {
        framework.running = true;
        std::thread([&framework] {
            for (;;) {
                std::function<void()> next;
                {
                    std::unique_lock lock(framework.mutex);
                    framework.ready.wait(lock, [&] { return !framework.work.empty(); });
                    next = std::move(framework.work.front());
                    framework.work.pop_front();
                }
                next();
            }
        }).detach();
    }
    framework.ready.notify_one();
}

} // namespace ostrel::platform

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
    std::shared_ptr<ExtensionConnection> connection = client ? ExtensionConnection::of(*client) : nullptr;
    if (direction_ != CMIOExtensionStreamDirectionSink || !connection) {
        auto error = describedError(extensionErrorDomain, paramErr,
                                    direction_ != CMIOExtensionStreamDirectionSink
                                        ? "Only a sink stream consumes sample buffers"
                                        : "The client is not connected");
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
        state_->scheduledOutputs.push_back(
            {scheduledOutput->sequenceNumber(), scheduledOutput->hostTimeInNanoseconds()});
        if (state_->scheduledOutputs.size() > keptRecords)
            state_->scheduledOutputs.pop_front();
        ++state_->scheduledOutputCount;
        state_->lastScheduledOutputNanoseconds = scheduledOutput->hostTimeInNanoseconds();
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
        ++state_->sent;
        for (const auto& reader : state_->readers)
            if (auto connection = reader.lock(); connection && !connection->remote())
                readers.push_back(std::move(connection));
        remote = state_->remoteStarts > 0;
        state_->changed.notify_all();
    }
    for (const auto& reader : readers)
        reader->receive(sampleBuffer, discontinuity, hostTimeInNanoseconds);
    // One notice for all readers in other processes: the service fans it out.
    if (remote)
        sendToMachineReaders(*this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
}
