// CoreMediaIO's hardware interface over the simulated world: the system
// object, the cameras the world lists, the Ostrel camera's streams and its
// sink stream's buffer queue, drained by a simulated consumer standing in
// for the camera extension. In a machine (OSTREL_PLATFORM_ROOT set) the
// world has no part: the devices are those camera extensions published to
// the machine's service.
#include "MachineDevices.hpp"

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/RealTimeThread.hpp>
#include <OstrelPlatform/SimpleQueue.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/Trace.hpp>
#include <OstrelPlatform/World.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::platform {
namespace {

// Other camera i of the world gets 0x100 + i, so up to 255 of them stay clear of unreadableCamera
// at 0x1FF.
constexpr CMIOObjectID firstOtherCamera = 0x100;
constexpr CMIOObjectID unreadableCamera = 0x1FF;
constexpr CMIOObjectID ostrelCamera = 0x200;
constexpr CMIOObjectID ostrelSourceStream = 0x201;
constexpr CMIOObjectID firstOutputStream = 0x210;

// One camera as the world describes it at the moment of a call. Devices are rebuilt for each
// lookup and not kept, so a change of the world shows in the next call.
struct Device {
    CMIOObjectID id;
    std::string uid;
    // When false, the device is still listed and still has a name, but asking for its UID fails
    // with kCMIOHardwareUnspecifiedError.
    bool uidReadable;
    std::vector<CMIOObjectID> inputStreams;
    std::vector<CMIOObjectID> outputStreams;
};

// Two other cameras become 0x100 with SIMULATED-CAMERA-1 and 0x101 with SIMULATED-CAMERA-2. The
// Ostrel camera is appended last, so a client that simply takes the first device gets a different
// one whenever the world has any.
std::vector<Device> devicesOf(const World& w) {
    std::vector<Device> devices;
    for (int i = 0; i < w.otherCameras; ++i)
        devices.push_back({firstOtherCamera + static_cast<CMIOObjectID>(i),
                           "SIMULATED-CAMERA-" + std::to_string(i + 1),
                           true,
                           {},
                           {}});
    if (w.unreadableCameraUID)
        devices.push_back({unreadableCamera, "", false, {}, {}});
    if (w.camera.present) {
        Device camera{ostrelCamera, cameraDeviceUID, true, {ostrelSourceStream}, {}};
        // The detour through unsigned char is needed because tolower is undefined for negative
        // values other than EOF, which a plain char can hold.
        if (w.camera.uidInLowerCase) {
            for (char& c : camera.uid)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // A count of 2 gives sinks 0x210 and 0x211; a count of 0 leaves the camera with its source
        // stream alone.
        for (int i = 0; i < w.camera.outputStreams; ++i)
            camera.outputStreams.push_back(firstOutputStream + static_cast<CMIOObjectID>(i));
        devices.push_back(camera);
    }
    return devices;
}

// Gives injectedStatus a name for the selector. Selectors without a case here share one name, so a
// fault cannot single one of them out by name.
const char* selectorName(CMIOObjectPropertySelector selector) {
    switch (selector) {
    case kCMIOHardwarePropertyDevices:
        return "kCMIOHardwarePropertyDevices";
    case kCMIOHardwarePropertyAllowScreenCaptureDevices:
        return "kCMIOHardwarePropertyAllowScreenCaptureDevices";
    case kCMIODevicePropertyDeviceUID:
        return "kCMIODevicePropertyDeviceUID";
    case kCMIODevicePropertyStreams:
        return "kCMIODevicePropertyStreams";
    case kCMIOObjectPropertyName:
        return "kCMIOObjectPropertyName";
    default:
        return "";
    }
}

// The sink side of the Ostrel camera: its queue (not owned: the client that
// copied it owns it) and the consumer that drains it while the stream runs.
class Sink {
public:
    // The instance is never deleted, so a consumer still running or a queue freed during process
    // exit does not meet a destroyed mutex.
    static Sink& shared() {
        static Sink* instance = new Sink;
        return *instance;
    }

    // Hands out the live queue with one more reference, or creates one. While any holder keeps the
    // queue alive, later calls get that same queue, and changes to the world's capacity or mode
    // have no effect on it.
    OSStatus copyQueue(CMSimpleQueueRef* out) {
        std::lock_guard lock(mutex_);
        if (queue_ != nullptr) {
            CFRetain(queue_);
            *out = reinterpret_cast<CMSimpleQueueRef>(static_cast<CFObject*>(queue_));
            return kCMIOHardwareNoError;
        }
        const World w = world();
        // A configured capacity of 0 is raised to 1, so the queue has room for at least one
        // element.
        auto* queue = new SimpleQueueObject(w.camera.sinkQueueCapacity == 0 ? 1 : w.camera.sinkQueueCapacity);
        queue->releasesElements = true;
        // Refusal uses the status of a full queue, so a client cannot tell the two apart by the
        // code alone.
        if (w.camera.sinkQueueMode == SinkQueueMode::refuse)
            queue->refuseWith = kCMSimpleQueueError_QueueIsFull;
        queue->onEnqueue = [this] { wake_.notify_all(); };
        // This locks mutex_, which is not recursive, so the last reference to a queue must not be
        // dropped while mutex_ is held. The comparison makes a queue clear only its own entry.
        queue->onDestroy = [this, queue] {
            traceEvent("camera sink queue released");
            std::lock_guard lock(mutex_);
            if (queue_ == queue)
                queue_ = nullptr;
        };
        // Filling runs with mutex_ held and onEnqueue already set, so that callback must not lock
        // mutex_.
        if (w.camera.sinkQueueMode == SinkQueueMode::full)
            fill(*queue);
        // No reference is taken here; onDestroy resets the pointer when the last holder lets go.
        queue_ = queue;
        *out = reinterpret_cast<CMSimpleQueueRef>(static_cast<CFObject*>(queue));
        return kCMIOHardwareNoError;
    }

    // Each call is counted, but a second start while the stream runs launches no second consumer.
    // The queue must have been copied before: a start without one marks the stream running with no
    // consumer, and a queue copied later is not drained until the stream is stopped and started
    // again.
    void start() {
        traceEvent("camera sink started");
        std::unique_lock lock(mutex_);
        ++activity_.startCount;
        if (activity_.streamRunning)
            return;
        activity_.streamRunning = true;
        const World w = world();
        // In full mode a consumer would make room in the queue, so none is started and the queue
        // stays full.
        if (queue_ == nullptr || w.camera.sinkConsumer == SinkConsumer::none ||
            w.camera.sinkQueueMode == SinkQueueMode::full)
            return;
        // The consumer holds the queue while it runs, as the extension's side of the transport does.
        CFRetain(queue_);
        // endConsumer leaves this flag true; without the reset a new consumer would end at its
        // first wait.
        stopping_ = false;
        // std::thread copies its arguments, so the path that consume takes by reference outlives
        // the local w. Assigning over a joinable thread would terminate the process, which is why
        // endConsumer moves the old one out first.
        consumer_ =
            std::thread(&Sink::consume, this, queue_, w.camera.sinkConsumer, w.camera.sinkConsumerTimes);
    }

    // Counts the call even when the stream is not running. The stopped event is traced after the
    // consumer has been joined, so no frame is taken between that join and the trace.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            ++activity_.stopCount;
            activity_.streamRunning = false;
        }
        // mutex_ must be free here: endConsumer locks it itself, and the thread it joins needs it
        // to finish.
        endConsumer();
        traceEvent("camera sink stopped");
    }

    // A new world: the consumer ends without a stop being recorded.
    void reset() {
        // The consumer must be gone before the counters are cleared, or its last frame could be
        // counted in the new world.
        endConsumer();
        std::lock_guard lock(mutex_);
        // queue_ is left alone, because its life depends on the references others hold. A client
        // that keeps its queue across the reset is handed the same one by copyQueue.
        activity_ = {};
    }

    testing::CameraSinkActivity activity() {
        std::lock_guard lock(mutex_);
        return activity_;
    }

    // Adds no reference, so the pointer serves to compare identity and is valid only while
    // somebody else holds the queue.
    const void* queue() {
        std::lock_guard lock(mutex_);
        return queue_;
    }

private:
    // Takes the thread out of the member under the lock and joins it outside, since consume locks
    // mutex_ to see stopping_. With no consumer it only sets the flag, so repeated calls do no
    // harm.
    void endConsumer() {
        std::thread consumer;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            consumer = std::move(consumer_);
        }
        // The flag was set under the mutex, so the consumer either sees it before it waits or is
        // woken by this. A paced consumer therefore does not sit out the rest of its interval.
        wake_.notify_all();
        if (consumer.joinable())
            consumer.join();
    }

    // Fills a queue to capacity with black frames nobody will take, for a
    // world whose camera never drains its sink.
    static void fill(SimpleQueueObject& queue) {
        CVPixelBufferRef pixels = nullptr;
        CMVideoFormatDescriptionRef format = nullptr;
        CVPixelBufferCreate(kCFAllocatorDefault, videoWidth, videoHeight, videoPixelFormat, nullptr, &pixels);
        CMVideoFormatDescriptionCreate(kCFAllocatorDefault, videoPixelFormat, videoWidth, videoHeight,
                                       nullptr, &format);
        // All the filling frames share one image and one timing: 1/30 s long, presented at zero,
        // with no decode time.
        const CMSampleTimingInfo timing{CMTimeMake(1, 30), kCMTimeZero, kCMTimeInvalid};
        while (queue.count() < queue.capacity()) {
            CMSampleBufferRef sample = nullptr;
            // Leaving the loop on failure matters: without a new sample the count would not grow
            // and the loop would not end.
            if (CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr,
                                                   format, &timing, &sample) != noErr)
                break;
            // The sample's creation reference goes to the queue, so it is not released here.
            queue.enqueue(sample);
        }
        CFRelease(pixels);
        CFRelease(format);
    }

    // Body of the consumer thread. Immediate mode takes a frame as soon as one is queued; the
    // other mode takes at most one per 1/30 s tick. The caller of start has already retained the
    // queue for this thread, which gives that reference back at the end.
    void consume(SimpleQueueObject* queue, SinkConsumer mode, const std::string& times) {
        using namespace std::chrono;
        ::pthread_setname_np(::pthread_self(), "camera.sink");
        // The camera takes frames as promptly as a machine's extension does,
        // whose consume path runs at real-time priority: on a busy machine a
        // consumer at normal priority would fall behind a fast feeder.
        requestRealTimeDelivery();
        auto next = steady_clock::now();
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (mode == SinkConsumer::immediate) {
                    wake_.wait(lock, [&] { return stopping_ || queue->count() > 0; });
                } else {
                    // Deadlines advance from the previous deadline, not from the current time, so
                    // delays do not add up. One step is 33,333,333 ns; after a stall of 100 ms,
                    // three deadlines have passed and up to three frames are taken without
                    // waiting.
                    next += nanoseconds(1'000'000'000 / 30);
                    wake_.wait_until(lock, next, [&] { return stopping_; });
                }
                // Stopping wins over waiting frames: those are released by the loop below and do
                // not count as consumed.
                if (stopping_)
                    break;
            }
            // A paced tick may find the queue empty; it then passes without being counted.
            if (const void* sample = queue->dequeue()) {
                CFRelease(sample);
                std::lock_guard lock(mutex_);
                ++activity_.framesConsumed;
            }
        }
        // What the device did not take is dropped with the stream.
        while (const void* sample = queue->dequeue())
            CFRelease(sample);
        // If the client has already let go, this is the last reference and onDestroy runs on this
        // thread. It locks mutex_, so the release has to stay outside any lock.
        CFRelease(reinterpret_cast<CFTypeRef>(static_cast<CFObject*>(queue)));
        if (!times.empty())
            recordCpuTime(times);
    }

    // The clock measures the calling thread, so this has to run on the consumer thread itself.
    // Each consumer run appends one line in nanoseconds: 2 s and 5 ns give 2000000005. A file that
    // cannot be opened is skipped silently.
    static void recordCpuTime(const std::string& path) {
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        if (std::FILE* file = std::fopen(path.c_str(), "a")) {
            std::fprintf(file, "%lld\n",
                         static_cast<long long>(used.tv_sec) * 1'000'000'000LL + used.tv_nsec);
            std::fclose(file);
        }
    }

    // Guards queue_, consumer_, stopping_ and activity_. Elements are taken from the queue without
    // it.
    std::mutex mutex_;
    std::condition_variable wake_;
    SimpleQueueObject* queue_ = nullptr;
    std::thread consumer_;
    // Stays true from endConsumer until the next start that launches a consumer.
    bool stopping_ = false;
    testing::CameraSinkActivity activity_;
};

// The value itself is not used; initialising it registers the reset callback without anyone having
// to call a setup function.
const bool registered = [] {
    onWorldReset([] { Sink::shared().reset(); });
    return true;
}();

// The result points into the caller's vector and is valid only while that vector lives unchanged.
const Device* findDevice(const std::vector<Device>& devices, CMIOObjectID id) {
    for (const auto& device : devices) {
        if (device.id == id)
            return &device;
    }
    return nullptr;
}

// Resolves a property to its bytes: a list of ids, a 32-bit value or a string.
struct PropertyValue {
    // Failure is the default, so a value returned as {} means an unknown property.
    OSStatus status = kCMIOHardwareUnknownPropertyError;
    // Also holds the number of a scalar, as its single entry.
    std::vector<CMIOObjectID> ids;
    // One 32-bit value: a smaller buffer is refused rather than filled with nothing.
    bool isScalar = false;
    bool isString = false;
    std::string text;
    // Three ids need 12 bytes and a scalar 4; a string needs the size of one reference, whatever
    // its length. An empty list is a success of size 0.
    UInt32 size() const {
        return isString ? sizeof(CFStringRef) : static_cast<UInt32>(ids.size() * sizeof(CMIOObjectID));
    }
};

PropertyValue textValue(std::string text) {
    PropertyValue value;
    value.status = kCMIOHardwareNoError;
    value.isString = true;
    value.text = std::move(text);
    return value;
}

PropertyValue scalarValue(UInt32 number) {
    PropertyValue value;
    value.status = kCMIOHardwareNoError;
    value.isScalar = true;
    value.ids.push_back(number);
    return value;
}

PropertyValue machineDeviceProperty(const MachineDevice& device, const CMIOObjectPropertyAddress& address) {
    switch (address.mSelector) {
    case kCMIODevicePropertyDeviceUID:
        return textValue(device.uid);
    case kCMIOObjectPropertyName:
        return textValue(device.name);
    case kCMIOObjectPropertyManufacturer:
        return textValue(device.manufacturer);
    // A device without a model lacks the property altogether, while an empty name or manufacturer
    // is answered as an empty string.
    case kCMIODevicePropertyModelUID:
        if (device.model.empty())
            break;
        return textValue(device.model);
    case kCMIODevicePropertyTransportType:
        return scalarValue(device.transportType);
    case kCMIODevicePropertyStreams: {
        PropertyValue value;
        value.status = kCMIOHardwareNoError;
        // Sources are the input scope, sinks the output scope, as in the
        // world's camera: input streams first.
        if (address.mScope != kCMIODevicePropertyScopeOutput)
            for (const auto& stream : device.streams)
                if (!stream.sink)
                    value.ids.push_back(stream.id);
        if (address.mScope != kCMIODevicePropertyScopeInput)
            for (const auto& stream : device.streams)
                if (stream.sink)
                    value.ids.push_back(stream.id);
        return value;
    }
    default:
        break;
    }
    return {};
}

PropertyValue machineStreamProperty(const MachineStream& stream, const CMIOObjectPropertyAddress& address) {
    switch (address.mSelector) {
    case kCMIOStreamPropertyDirection:
        // 0 for a stream that takes buffers in (output), 1 for one that gives them (input).
        return scalarValue(stream.sink ? 0 : 1);
    case kCMIOObjectPropertyName:
        return textValue(stream.name);
    default:
        return {};
    }
}
// The system object's answers, the same in a machine and in the in-process world.
PropertyValue systemObjectProperty(const std::vector<CMIOObjectID>& deviceIDs,
                                   const CMIOObjectPropertyAddress& address) {
    PropertyValue value;
    value.status = kCMIOHardwareUnknownPropertyError;
    if (address.mSelector == kCMIOHardwarePropertyDevices) {
        value.status = kCMIOHardwareNoError;
        value.ids = deviceIDs;
    } else if (address.mSelector == kCMIOHardwarePropertyAllowScreenCaptureDevices) {
        value.status = kCMIOHardwareNoError;
        // This is a constant answer: CMIOObjectSetPropertyData accepts a new value but does not
        // store it.
        value.ids.push_back(1);
    }
    return value;
}

// Asks the service for the device list on every lookup, so an object that has gone since the last
// call yields kCMIOHardwareBadObjectError. A failing service is reported before the object or
// selector is looked at.
PropertyValue machineLookup(CMIOObjectID object, const CMIOObjectPropertyAddress& address) {
    PropertyValue value;
    std::vector<MachineDevice> devices;
    value.status = machineDevices(devices);
    if (value.status != kCMIOHardwareNoError)
        return value;
    value.status = kCMIOHardwareUnknownPropertyError;
    if (object == kCMIOObjectSystemObject) {
        std::vector<CMIOObjectID> ids;
        for (const auto& device : devices)
            ids.push_back(device.id);
        return systemObjectProperty(ids, address);
    }
    for (const auto& device : devices) {
        if (device.id == object)
            return machineDeviceProperty(device, address);
        for (const auto& stream : device.streams)
            if (stream.id == object)
                return machineStreamProperty(stream, address);
    }
    value.status = kCMIOHardwareBadObjectError;
    return value;
}

// Outside a machine only the system object and devices are found here; a stream id such as 0x201
// gets kCMIOHardwareBadObjectError.
PropertyValue lookup(CMIOObjectID object, const CMIOObjectPropertyAddress& address) {
    if (inMachine())
        return machineLookup(object, address);
    PropertyValue value;
    const World w = world();
    const auto devices = devicesOf(w);
    if (object == kCMIOObjectSystemObject) {
        std::vector<CMIOObjectID> ids;
        for (const auto& device : devices)
            ids.push_back(device.id);
        return systemObjectProperty(ids, address);
    }
    const Device* device = findDevice(devices, object);
    if (device == nullptr) {
        value.status = kCMIOHardwareBadObjectError;
        return value;
    }
    switch (address.mSelector) {
    case kCMIODevicePropertyDeviceUID:
        if (!device->uidReadable) {
            value.status = kCMIOHardwareUnspecifiedError;
            break;
        }
        value.status = kCMIOHardwareNoError;
        value.isString = true;
        value.text = device->uid;
        break;
    case kCMIODevicePropertyStreams:
        value.status = kCMIOHardwareNoError;
        // With one sink, the Ostrel camera answers 0x201 for the input scope, 0x210 for the output
        // scope, and both in that order for any other scope.
        if (address.mScope != kCMIODevicePropertyScopeOutput)
            value.ids.insert(value.ids.end(), device->inputStreams.begin(), device->inputStreams.end());
        if (address.mScope != kCMIODevicePropertyScopeInput)
            value.ids.insert(value.ids.end(), device->outputStreams.begin(), device->outputStreams.end());
        break;
    case kCMIOObjectPropertyName:
        value.status = kCMIOHardwareNoError;
        value.isString = true;
        value.text = device->id == ostrelCamera ? "Ostrel Camera" : "Simulated Camera";
        break;
    default:
        break;
    }
    return value;
}

} // namespace

namespace testing {
// Covers the in-process sink alone; in a machine, starts and stops go to the service and leave
// these counters untouched.
CameraSinkActivity cameraSinkActivity() {
    return Sink::shared().activity();
}
const void* cameraSinkQueue() {
    return Sink::shared().queue();
}
} // namespace testing

} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

// Any failed lookup reads as absent, including an unreadable UID or a service that does not
// answer. Injected faults are not consulted here.
Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address) {
    return address != nullptr && lookup(objectID, *address).status == kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                       UInt32, const void*, UInt32* dataSize) {
    if (address == nullptr || dataSize == nullptr)
        return kCMIOHardwareIllegalOperationError;
    // Injected faults come before the lookup, so they hit unknown objects too, and the caller's
    // size is left unwritten.
    if (const std::int32_t status =
            injectedStatus("CMIOObjectGetPropertyDataSize", selectorName(address->mSelector)))
        return status;
    const PropertyValue value = lookup(objectID, *address);
    if (value.status != kCMIOHardwareNoError)
        return value.status;
    *dataSize = value.size();
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                   const void*, UInt32 dataSize, UInt32* dataUsed, void* data) {
    if (address == nullptr || dataUsed == nullptr || (data == nullptr && dataSize > 0))
        return kCMIOHardwareIllegalOperationError;
    if (const std::int32_t status =
            injectedStatus("CMIOObjectGetPropertyData", selectorName(address->mSelector)))
        return status;
    const PropertyValue value = lookup(objectID, *address);
    if (value.status != kCMIOHardwareNoError)
        return value.status;
    // Strings and scalars are delivered whole or not at all, whereas a list may be cut short.
    if ((value.isString && dataSize < sizeof(CFStringRef)) || (value.isScalar && dataSize < sizeof(UInt32)))
        return kCMIOHardwareBadPropertySizeError;
    if (value.isString) {
        // The created string belongs to the caller, who has to release it. memcpy stores the
        // reference without requiring the buffer to be aligned.
        CFStringRef text =
            CFStringCreateWithCString(kCFAllocatorDefault, value.text.c_str(), kCFStringEncodingUTF8);
        std::memcpy(data, &text, sizeof text);
        *dataUsed = sizeof(CFStringRef);
        return kCMIOHardwareNoError;
    }
    // A list fills as many whole entries as the buffer holds.
    const std::size_t fit = std::min<std::size_t>(dataSize / sizeof(CMIOObjectID), value.ids.size());
    // A 10-byte buffer offered for three ids takes two of them, and 8 bytes are reported as used.
    // With nothing to copy, data may be null, so memcpy is skipped.
    if (fit > 0)
        std::memcpy(data, value.ids.data(), fit * sizeof(CMIOObjectID));
    *dataUsed = static_cast<UInt32>(fit * sizeof(CMIOObjectID));
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                   const void*, UInt32 dataSize, const void* data) {
    if (address == nullptr || data == nullptr)
        return kCMIOHardwareIllegalOperationError;
    if (const std::int32_t status =
            injectedStatus("CMIOObjectSetPropertyData", selectorName(address->mSelector)))
        return status;
    // The list is fetched only for its status, so an unreachable service fails the call as it does
    // a read.
    if (inMachine()) {
        std::vector<MachineDevice> devices;
        if (const OSStatus status = machineDevices(devices); status != kCMIOHardwareNoError)
            return status;
    }
    if (objectID != kCMIOObjectSystemObject ||
        address->mSelector != kCMIOHardwarePropertyAllowScreenCaptureDevices)
        return kCMIOHardwareUnknownPropertyError;
    // The size must match exactly here, while reads also accept a larger buffer.
    if (dataSize != sizeof(UInt32))
        return kCMIOHardwareBadPropertySizeError;
    return kCMIOHardwareNoError;
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                   void* queueAlteredRefCon, CMSimpleQueueRef* queue) {
    if (queue == nullptr)
        return kCMIOHardwareIllegalOperationError;
    *queue = nullptr;
    if (const std::int32_t status = injectedStatus("CMIOStreamCopyBufferQueue"))
        return status;
    if (inMachine())
        return machineCopyBufferQueue(streamID, queueAlteredProc, queueAlteredRefCon, queue);
    const World w = world();
    // With two output streams, 0x210 and 0x211 pass and share the one sink queue; the source
    // stream is turned down.
    if (!w.camera.present || streamID < firstOutputStream ||
        streamID >= firstOutputStream + static_cast<CMIOObjectID>(w.camera.outputStreams))
        return kCMIOHardwareBadStreamError;
    // The queue-altered callback plays no part in the in-process world.
    return Sink::shared().copyQueue(queue);
}

OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    if (const std::int32_t status = injectedStatus("CMIODeviceStartStream"))
        return status;
    if (inMachine())
        return machineStartStream(deviceID, streamID);
    const World w = world();
    if (!w.camera.present || deviceID != ostrelCamera)
        return kCMIOHardwareBadDeviceError;
    // Starting the source succeeds without any effect: the simulated world records and runs
    // nothing for it.
    if (streamID == ostrelSourceStream)
        return kCMIOHardwareNoError;
    // Further output streams can be listed and their queue copied, but only the first can be
    // started.
    if (streamID != firstOutputStream)
        return kCMIOHardwareBadStreamError;
    Sink::shared().start();
    return kCMIOHardwareNoError;
}

OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    if (const std::int32_t status = injectedStatus("CMIODeviceStopStream"))
        return status;
    if (inMachine())
        return machineStopStream(deviceID, streamID);
    const World w = world();
    if (!w.camera.present || deviceID != ostrelCamera)
        return kCMIOHardwareBadDeviceError;
    // Other stream ids are accepted without effect, unlike in CMIODeviceStartStream, which refuses
    // unknown ones.
    if (streamID == firstOutputStream)
        Sink::shared().stop();
    return kCMIOHardwareNoError;
}

} // extern "C"
