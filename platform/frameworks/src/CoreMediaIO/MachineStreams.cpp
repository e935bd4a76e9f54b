// A client process's streams of the machine's cameras. The process owns the
// buffer queue of each stream it opened: a sink's queue holds what it feeds
// until the extension consumes it (the service asks for one sample buffer
// at a time), a source's queue receives what the extension sends until the
// process takes it out. A reader that does not take its frames loses the
// newest ones once its queue is full, and nobody else notices.
#include "MachineDevices.hpp"

#include <CoreMedia/CoreMedia.h>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/SampleTransport.hpp>
#include <OstrelPlatform/SimpleQueue.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace ostrel::platform {

using nlohmann::json;
namespace camera = service::protocol::camera;

namespace {

// A source's queue when its client does not drain it at once; a sink's when
// its extension advertises no size.
constexpr std::size_t defaultQueueCapacity = 8;
// Scheduled outputs a feeding client remembers, for tests and diagnostics.
constexpr std::size_t keptScheduledOutputs = 64;

struct LocalQueue {
    SimpleQueueObject* queue = nullptr; // not retained: forgets itself when freed
    CMIODeviceStreamQueueAlteredProc altered = nullptr;
    void* alteredContext = nullptr;
    bool sink = false;
    std::uint64_t consumed = 0; // sample buffers the extension took: the next one's sequence number - 1
};

struct Streams {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<CMIOStreamID, LocalQueue> queues;
    std::deque<testing::ScheduledOutputRecord> scheduled;
    std::uint64_t scheduledCount = 0;
    std::uint64_t droppedSamples = 0;
};

Streams& streams() {
    static Streams* instance = new Streams;
    return *instance;
}

// The queue of a stream with one reference for the caller, and its callback.
SimpleQueueObject* retainedQueue(CMIOStreamID stream, LocalQueue* copy = nullptr) {
    auto& s = streams();
    std::lock_guard lock(s.mutex);
    auto found = s.queues.find(stream);
    if (found == s.queues.end() || found->second.queue == nullptr)
        return nullptr;
    CFRetain(static_cast<CFObject*>(found->second.queue));
    if (copy != nullptr)
        *copy = found->second;
    return found->second.queue;
}

void releaseQueue(SimpleQueueObject* queue) {
    CFRelease(static_cast<CFObject*>(queue));
}

// The extension takes the oldest sample buffer this process queued for a sink.
void consume(service::Message& event) {
    const CMIOStreamID stream = camera::ConsumeQuestion::decode(event.body).stream;
    const json none = camera::ConsumedSample{true, 0, false, {}}.encode();
    SimpleQueueObject* queue = retainedQueue(stream);
    if (queue == nullptr) {
        service::answerMachineCall(event, none);
        return;
    }
    const void* element = queue->dequeue();
    if (element == nullptr) {
        releaseQueue(queue);
        service::answerMachineCall(event, none);
        return;
    }
    std::uint64_t sequenceNumber;
    {
        auto& s = streams();
        std::lock_guard lock(s.mutex);
        auto found = s.queues.find(stream);
        sequenceNumber = found != s.queues.end() ? ++found->second.consumed : 0;
    }
    const bool more = queue->count() > 0;
    releaseQueue(queue);
    json sample;
    service::UniqueFd surface;
    if (describeSampleForTransport(static_cast<CMSampleBufferRef>(const_cast<void*>(element)), sample,
                                   surface)) {
        const service::UniqueFd descriptors[] = {std::move(surface)};
        service::answerMachineCall(
            event, camera::ConsumedSample{false, sequenceNumber, more, std::move(sample)}.encode(),
            descriptors);
    } else {
        service::refuseMachineCall(event, "the sample buffer carries no IOSurface-backed image");
    }
    CFRelease(element);
}

// The extension sent a sample buffer on a source this process started.
void receive(service::Message& event) {
    auto received = camera::ReceivedSample::decode(event.body);
    const CMIOStreamID stream = received.stream;
    if (event.descriptors.size() != 1)
        return;
    CMSampleBufferRef sample = sampleFromTransport(received.sample, std::move(event.descriptors[0]));
    if (sample == nullptr)
        return;
    LocalQueue local;
    SimpleQueueObject* queue = retainedQueue(stream, &local);
    if (queue == nullptr || queue->enqueue(sample) != 0) {
        CFRelease(sample);
        auto& s = streams();
        std::lock_guard lock(s.mutex);
        ++s.droppedSamples;
    } else if (local.altered != nullptr) {
        local.altered(stream, const_cast<void*>(static_cast<const void*>(sample)), local.alteredContext);
    }
    if (queue != nullptr)
        releaseQueue(queue);
}

void scheduledOutput(service::Message& event) {
    const auto fed = camera::FedOutput::decode(event.body);
    auto& s = streams();
    std::lock_guard lock(s.mutex);
    ++s.scheduledCount;
    s.scheduled.push_back({fed.sequenceNumber, fed.hostTime});
    if (s.scheduled.size() > keptScheduledOutputs)
        s.scheduled.pop_front();
    s.changed.notify_all();
}

void routeEvents() {
    static std::once_flag routed;
    std::call_once(routed, [] {
        service::routeMachineCall(camera::consumeFromFeeder, consume);
        service::routeMachineEvent(camera::sampleReceived, receive);
        service::routeMachineEvent(camera::outputScheduled, scheduledOutput);
    });
}

const MachineStream* findStream(const std::vector<MachineDevice>& devices, CMIOStreamID id) {
    for (const auto& device : devices)
        for (const auto& stream : device.streams)
            if (stream.id == id)
                return &stream;
    return nullptr;
}

using StreamMethod = service::protocol::Method<camera::StreamAddress, camera::StreamOutcome>;

OSStatus streamRequest(const StreamMethod& method, CMIODeviceID deviceID, CMIOStreamID streamID) {
    routeEvents();
    const service::ServiceReply reply =
        service::machineRequest(method, camera::StreamAddress{deviceID, streamID});
    if (!reply.ok() || !reply.body.is_object())
        return kCMIOHardwareNotRunningError;
    switch (camera::StreamOutcome::decode(reply.body).result) {
    case camera::StreamResult::ok:
        return kCMIOHardwareNoError;
    case camera::StreamResult::badDevice:
        return kCMIOHardwareBadDeviceError;
    case camera::StreamResult::badStream:
        return kCMIOHardwareBadStreamError;
    // The extension did not authorise this process for the stream.
    case camera::StreamResult::refused:
        return kCMIODevicePermissionsError;
    case camera::StreamResult::notRunning:
        break;
    }
    return kCMIOHardwareNotRunningError;
}

} // namespace

OSStatus machineCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                void* queueAlteredRefCon, CMSimpleQueueRef* out) {
    std::vector<MachineDevice> devices;
    if (const OSStatus status = machineDevices(devices); status != kCMIOHardwareNoError)
        return status;
    const MachineStream* stream = findStream(devices, streamID);
    if (stream == nullptr)
        return kCMIOHardwareBadStreamError;
    routeEvents();
    auto& s = streams();
    std::lock_guard lock(s.mutex);
    LocalQueue& local = s.queues[streamID];
    if (local.queue != nullptr) {
        CFRetain(static_cast<CFObject*>(local.queue));
        *out = reinterpret_cast<CMSimpleQueueRef>(static_cast<CFObject*>(local.queue));
        return kCMIOHardwareNoError;
    }
    const std::size_t capacity =
        stream->sink && stream->sinkQueueSize > 0 ? stream->sinkQueueSize : defaultQueueCapacity;
    auto* queue = new SimpleQueueObject(capacity);
    queue->releasesElements = true;
    queue->onDestroy = [streamID, queue] {
        auto& state = streams();
        std::lock_guard forget(state.mutex);
        if (auto found = state.queues.find(streamID);
            found != state.queues.end() && found->second.queue == queue)
            state.queues.erase(found);
    };
    local = {queue, queueAlteredProc, queueAlteredRefCon, stream->sink, 0};
    *out = reinterpret_cast<CMSimpleQueueRef>(static_cast<CFObject*>(queue));
    return kCMIOHardwareNoError;
}

OSStatus machineStartStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    return streamRequest(camera::startStream, deviceID, streamID);
}

OSStatus machineStopStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    return streamRequest(camera::stopStream, deviceID, streamID);
}

namespace testing {
bool waitForReceivedScheduledOutputs(std::uint64_t count, int timeoutMilliseconds) {
    auto& s = streams();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                              [&] { return s.scheduledCount >= count; });
}

std::vector<ScheduledOutputRecord> receivedScheduledOutputs() {
    auto& s = streams();
    std::lock_guard lock(s.mutex);
    return {s.scheduled.begin(), s.scheduled.end()};
}
} // namespace testing

} // namespace ostrel::platform
