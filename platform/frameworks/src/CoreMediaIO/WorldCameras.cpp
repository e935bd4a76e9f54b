// The in-process world's cameras: the cameras the world lists before its
// own, and the world's camera with its source stream and its sink streams,
// whose buffer queue a simulated consumer drains in place of the camera
// extension.
#include "CameraHardware.hpp"

#include <CoreMedia/CoreMedia.h>
#include <OstrelPlatform/RealTimeThread.hpp>
#include <OstrelPlatform/SimpleQueue.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/Trace.hpp>
#include <OstrelPlatform/World.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::platform {
namespace {

// IDs are built from these bases plus an index, so the bases must stay apart: 255 other cameras
// take 0x100 to 0x1FE, and one more would collide with unreadableCamera.
constexpr CMIOObjectID firstOtherCamera = 0x100;
constexpr CMIOObjectID unreadableCamera = 0x1FF;
constexpr CMIOObjectID worldCamera = 0x200;
constexpr CMIOObjectID worldSourceStream = 0x201;
constexpr CMIOObjectID firstOutputStream = 0x210;

struct Device {
    CMIOObjectID id;
    std::string uid;
    std::string name;
    // False makes the UID query fail with an error instead of giving an empty text.
    bool uidReadable;
    std::vector<CMIOObjectID> inputStreams;
    std::vector<CMIOObjectID> outputStreams;
};

// Rebuilt from the world on each call, so nothing here goes stale when the world changes. IDs
// depend only on the index: with two other cameras the list starts with 0x100 (SIMULATED-CAMERA-1)
// and 0x101 (SIMULATED-CAMERA-2), and the world's own camera comes last.
std::vector<Device> devicesOf(const World& w) {
    std::vector<Device> devices;
    for (int i = 0; i < w.otherCameras; ++i)
        devices.push_back({firstOtherCamera + static_cast<CMIOObjectID>(i),
                           "SIMULATED-CAMERA-" + std::to_string(i + 1),
                           "Simulated Camera",
                           true,
                           {},
                           {}});
    if (w.unreadableCameraUID)
        devices.push_back({unreadableCamera, "", "Simulated Camera", false, {}, {}});
    if (w.camera.present) {
        Device camera{worldCamera, w.camera.uid, w.camera.name, true, {worldSourceStream}, {}};
        if (w.camera.uidInLowerCase) {
            // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte
            // of the UID can be.
            for (char& c : camera.uid)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        for (int i = 0; i < w.camera.outputStreams; ++i)
            camera.outputStreams.push_back(firstOutputStream + static_cast<CMIOObjectID>(i));
        devices.push_back(camera);
    }
    return devices;
}

// The sink side of the world's camera: its queue (not owned: the client that
// copied it owns it) and the consumer that drains it while the stream runs.
class Sink {
public:
    static Sink& shared() {
        // Never deleted, because the consumer thread and the queue's callbacks hold this pointer
        // and may still run during static destruction.
        static Sink* instance = new Sink;
        return *instance;
    }

    OSStatus copyQueue(CMSimpleQueueRef* out) {
        std::lock_guard lock(mutex_);
        // While a queue is alive, further callers share it with a reference of their own. Changed
        // capacity or mode settings in the world therefore apply only once that queue is gone.
        if (queue_ != nullptr) {
            CFRetain(queue_);
            *out = reinterpret_cast<CMSimpleQueueRef>(static_cast<CFObject*>(queue_));
            return kCMIOHardwareNoError;
        }
        const World w = world();
        // A capacity of 0 in the world becomes 1. The new object's first reference goes to the
        // caller; the sink keeps a bare pointer.
        auto* queue = new SimpleQueueObject(w.camera.sinkQueueCapacity == 0 ? 1 : w.camera.sinkQueueCapacity);
        queue->releasesElements = true;
        if (w.camera.sinkQueueMode == SinkQueueMode::refuse)
            queue->refuseWith = kCMSimpleQueueError_QueueIsFull;
        // Wakes an immediate consumer. A paced one waits on stopping_ alone, so a new frame does
        // not hurry it.
        queue->onEnqueue = [this] { wake_.notify_all(); };
        // Runs when the last reference goes and takes mutex_, so that release must not happen with
        // mutex_ held. The comparison keeps the end of an older queue from clearing the pointer to
        // a newer one.
        queue->onDestroy = [this, queue] {
            traceEvent("camera sink queue released");
            std::lock_guard lock(mutex_);
            if (queue_ == queue)
                queue_ = nullptr;
        };
        if (w.camera.sinkQueueMode == SinkQueueMode::full)
            fill(*queue, w.camera);
        queue_ = queue;
        *out = reinterpret_cast<CMSimpleQueueRef>(static_cast<CFObject*>(queue));
        return kCMIOHardwareNoError;
    }

    void start() {
        traceEvent("camera sink started");
        std::unique_lock lock(mutex_);
        // Every start is counted, but one on a running stream goes no further, so it adds no
        // second consumer.
        ++activity_.startCount;
        if (activity_.streamRunning)
            return;
        activity_.streamRunning = true;
        const World w = world();
        // The client has to copy the queue before it starts the stream: a queue copied later gets
        // no consumer until the stream has been stopped and started again. A full queue gets none
        // either, so it stays full.
        if (queue_ == nullptr || w.camera.sinkConsumer == SinkConsumer::none ||
            w.camera.sinkQueueMode == SinkQueueMode::full)
            return;
        // The consumer holds the queue while it runs, as the extension's side of the transport does.
        CFRetain(queue_);
        // Still true from the last endConsumer; left so, the new consumer would quit at its first
        // check.
        stopping_ = false;
        consumer_ =
            std::thread(&Sink::consume, this, queue_, w.camera.sinkConsumer, w.camera.sinkConsumerTimes);
    }

    void stop() {
        {
            // The lock ends with this block because endConsumer takes the same non-recursive
            // mutex. The stop is counted even if no stream was running.
            std::lock_guard lock(mutex_);
            ++activity_.stopCount;
            activity_.streamRunning = false;
        }
        endConsumer();
        traceEvent("camera sink stopped");
    }

    // A new world: the consumer ends without a stop being recorded.
    void reset() {
        endConsumer();
        std::lock_guard lock(mutex_);
        // Also clears streamRunning, so the next start makes a consumer again. The queue pointer
        // stays, as a client may still hold the queue.
        activity_ = {};
    }

    testing::CameraSinkActivity activity() {
        std::lock_guard lock(mutex_);
        return activity_;
    }

    const void* queue() {
        std::lock_guard lock(mutex_);
        return queue_;
    }

private:
    // Sets the flag and takes the thread out under the lock, then joins without it: the consumer
    // needs mutex_ to see the flag, so joining under the lock would deadlock. Without a consumer
    // the moved thread is not joinable and the call returns at once.
    void endConsumer() {
        std::thread consumer;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            consumer = std::move(consumer_);
        }
        wake_.notify_all();
        if (consumer.joinable())
            consumer.join();
    }

    // Fills a queue to capacity with black frames nobody will take, for a
    // world whose camera never drains its sink.
    static void fill(SimpleQueueObject& queue, const CameraWorld& camera) {
        CVPixelBufferRef pixels = nullptr;
        CMVideoFormatDescriptionRef format = nullptr;
        CVPixelBufferCreate(kCFAllocatorDefault, camera.width, camera.height, camera.pixelFormat, nullptr,
                            &pixels);
        CMVideoFormatDescriptionCreate(kCFAllocatorDefault, camera.pixelFormat,
                                       static_cast<int32_t>(camera.width),
                                       static_cast<int32_t>(camera.height), nullptr, &format);
        const CMSampleTimingInfo timing{CMTimeMake(1, 30), kCMTimeZero, kCMTimeInvalid};
        // Each sample wraps the same pixel buffer, so a capacity of 8 costs eight sample buffers
        // but one image. The reference from the create call passes to the queue, which releases
        // its elements itself.
        while (queue.count() < queue.capacity()) {
            CMSampleBufferRef sample = nullptr;
            if (CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr,
                                                   format, &timing, &sample) != noErr)
                break;
            queue.enqueue(sample);
        }
        CFRelease(pixels);
        CFRelease(format);
    }

    // Body of the consumer thread. It owns the reference that start took on the queue, and its
    // arguments are the thread's own copies, so they stay valid after start returns.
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
                    // Steps from the previous deadline, not from now, so delays do not add up:
                    // ticks fall 33,333,333 ns apart, the third 99,999,999 ns after the start. A
                    // late consumer finds its deadline past and catches up without waiting.
                    next += nanoseconds(1'000'000'000 / 30);
                    wake_.wait_until(lock, next, [&] { return stopping_; });
                }
                if (stopping_)
                    break;
            }
            // Taken outside mutex_, which the block above has released. A paced tick that finds
            // the queue empty counts nothing.
            if (const void* sample = queue->dequeue()) {
                CFRelease(sample);
                std::lock_guard lock(mutex_);
                ++activity_.framesConsumed;
            }
        }
        // What the device did not take is dropped with the stream.
        while (const void* sample = queue->dequeue())
            CFRelease(sample);
        // May be the last reference, whose onDestroy takes mutex_, so no lock is held here.
        CFRelease(reinterpret_cast<CFTypeRef>(static_cast<CFObject*>(queue)));
        if (!times.empty())
            recordCpuTime(times);
    }

    // Must run on the consumer thread itself, since the clock counts the calling thread's CPU time
    // over its whole life. Each run appends one line in nanoseconds: 2 s and 5 ns give 2000000005.
    // A file that cannot be opened is skipped silently.
    static void recordCpuTime(const std::string& path) {
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        if (std::FILE* file = std::fopen(path.c_str(), "a")) {
            std::fprintf(file, "%lld\n",
                         static_cast<long long>(used.tv_sec) * 1'000'000'000LL + used.tv_nsec);
            std::fclose(file);
        }
    }

    // Guards the members below, but not the queue's contents: the consumer dequeues without it.
    std::mutex mutex_;
    std::condition_variable wake_;
    SimpleQueueObject* queue_ = nullptr;
    std::thread consumer_;
    bool stopping_ = false;
    testing::CameraSinkActivity activity_;
};

// The value is unused; initialising it registers the reset hook at load time, before any camera is
// asked for.
const bool registered = [] {
    onWorldReset([] { Sink::shared().reset(); });
    return true;
}();

// The result points into the given vector, so the caller must keep that vector alive and unchanged
// while using it.
const Device* findDevice(const std::vector<Device>& devices, CMIOObjectID id) {
    for (const auto& device : devices) {
        if (device.id == id)
            return &device;
    }
    return nullptr;
}

class WorldCameras final : public CameraHardware {
public:
    OSStatus deviceIDs(std::vector<CMIOObjectID>& ids) override {
        ids.clear();
        for (const auto& device : devicesOf(world()))
            ids.push_back(device.id);
        return kCMIOHardwareNoError;
    }

    CameraPropertyValue objectProperty(CMIOObjectID object,
                                       const CMIOObjectPropertyAddress& address) override {
        const auto devices = devicesOf(world());
        const Device* device = findDevice(devices, object);
        // Only devices are searched, so asking for a property of a stream ID ends here too.
        if (device == nullptr)
            return CameraPropertyValue::failed(kCMIOHardwareBadObjectError);
        switch (address.mSelector) {
        case kCMIODevicePropertyDeviceUID:
            if (!device->uidReadable)
                return CameraPropertyValue::failed(kCMIOHardwareUnspecifiedError);
            return CameraPropertyValue::ofText(device->uid);
        case kCMIODevicePropertyStreams: {
            // A scope that is neither input nor output gets both lists, input first. With two
            // output streams that is 0x201, 0x210, 0x211, while output scope gives 0x210 and
            // 0x211.
            std::vector<CMIOObjectID> ids;
            if (address.mScope != kCMIODevicePropertyScopeOutput)
                ids.insert(ids.end(), device->inputStreams.begin(), device->inputStreams.end());
            if (address.mScope != kCMIODevicePropertyScopeInput)
                ids.insert(ids.end(), device->outputStreams.begin(), device->outputStreams.end());
            return CameraPropertyValue::ofList(std::move(ids));
        }
        case kCMIOObjectPropertyName:
            return CameraPropertyValue::ofText(device->name);
        default:
            return {};
        }
    }

    OSStatus copyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc, void*,
                             CMSimpleQueueRef* queue) override {
        const World w = world();
        // With two output streams 0x210 and 0x211 pass, and 0x212 and the source 0x201 do not.
        // Those that pass share the one sink queue, and the queue-altered callback is not used.
        if (!w.camera.present || stream < firstOutputStream ||
            stream >= firstOutputStream + static_cast<CMIOObjectID>(w.camera.outputStreams))
            return kCMIOHardwareBadStreamError;
        return Sink::shared().copyQueue(queue);
    }

    OSStatus startStream(CMIODeviceID device, CMIOStreamID stream) override {
        if (!world().camera.present || device != worldCamera)
            return kCMIOHardwareBadDeviceError;
        // The source has nothing to run here, so starting it succeeds without touching the sink.
        if (stream == worldSourceStream)
            return kCMIOHardwareNoError;
        if (stream != firstOutputStream)
            return kCMIOHardwareBadStreamError;
        Sink::shared().start();
        return kCMIOHardwareNoError;
    }

    OSStatus stopStream(CMIODeviceID device, CMIOStreamID stream) override {
        if (!world().camera.present || device != worldCamera)
            return kCMIOHardwareBadDeviceError;
        // Returns only after the consumer has ended and dropped what was left in the queue. Other
        // stream IDs succeed with no effect.
        if (stream == firstOutputStream)
            Sink::shared().stop();
        return kCMIOHardwareNoError;
    }
};

} // namespace

CameraHardware& worldCameras() {
    static auto* instance = new WorldCameras; // static destructors may still make platform calls
    return *instance;
}

namespace testing {
CameraSinkActivity cameraSinkActivity() {
    return Sink::shared().activity();
}
// Borrowed, with no reference added: good for comparing identity, and null once the sink's queue
// has been destroyed.
const void* cameraSinkQueue() {
    return Sink::shared().queue();
}
} // namespace testing

} // namespace ostrel::platform
