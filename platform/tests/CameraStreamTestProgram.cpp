// A camera extension for the stream tests of a simulated machine: publishes
// "Stream Test Camera" with a source and a sink stream that authorise every
// client, prints what the framework asks of its sources, and obeys the lines
// of the file (a FIFO) given as its argument:
//   consume        consumes one sample buffer of the sink's client; prints
//                  {"consumed": sequence, "more": ..., "marker": ...} or
//                  {"error": ...}, and keeps the pixel buffer
//   release        lets go of every pixel buffer kept; prints "released"
//   notify <n>     reports sample buffer n as output at host time 123
//   send <n> [fps] sends n frames of its own on the source, 30 (or fps) per second;
//                  prints {"sent": n, "surfaces": distinct surfaces used}
// Each frame carries its marker (1, 2 ...) in its first 8 bytes.
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOExtension.hpp>
#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/Surfaces.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using nlohmann::json;

namespace {

// Both the framework's calls into the sources and the command loop in main print, on whatever
// thread they run. Holding this lock over the write and the flush keeps every line whole.
std::mutex printing;

void print(const std::string& line) {
    std::lock_guard lock(printing);
    std::printf("%s\n", line.c_str());
    // Output into a pipe is buffered in blocks, so without the flush a test waiting for this line
    // would keep waiting while the line sat in the buffer.
    std::fflush(stdout);
}

// One class plays both directions. The flag given at construction picks the printed name, whether
// a queue size is offered, and whether the authorised client is remembered for the consume
// command.
class TestStreamSource : public CMIOExtensionStreamSource {
public:
    explicit TestStreamSource(bool sink) : sink_(sink) {}

    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return {}; }
    CMIOExtensionPropertySet availableProperties() override {
        return sink_ ? CMIOExtensionPropertySet{CMIOExtensionPropertyStreamSinkBufferQueueSize}
                     : CMIOExtensionPropertySet{};
    }
    std::shared_ptr<CMIOExtensionStreamProperties>
    streamPropertiesForProperties(const CMIOExtensionPropertySet&, std::shared_ptr<NSError>*) override {
        auto answer = std::make_shared<CMIOExtensionStreamProperties>(CMIOExtensionPropertyDictionary{});
        // This becomes the capacity of the queue the feeding client gets: CameraStreams reads 3
        // back from CMSimpleQueueGetCapacity. The requested property set is not looked at, so a
        // sink gives the size in every answer.
        if (sink_)
            answer->setSinkBufferQueueSize(3);
        return answer;
    }
    bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>&,
                             std::shared_ptr<NSError>*) override {
        return true;
    }
    bool authorizedToStartStreamForClient(const std::shared_ptr<CMIOExtensionClient>& client) override {
        // A list of name and value pairs becomes one JSON object on one line. A client without a
        // signing identifier is shown as "-", so the field is there in either case.
        print(json{
            {"authorize", name()}, {"pid", client->pid()}, {"signingID", client->signingID().value_or("-")}}
                  .dump());
        if (sink_) {
            // The consume command has to name the client it takes from, and this call is where the
            // sink learns of it. A later client replaces an earlier one, and a stop does not clear
            // it. The lock is needed because main reads the pointer from its own loop.
            std::lock_guard lock(mutex_);
            client_ = client;
        }
        return true;
    }
    bool startStreamAndReturnError(std::shared_ptr<NSError>*) override {
        // Start and stop are plain text, "start sink" or "stop source", unlike the JSON of the
        // authorise line. The tests compare these lines exactly and rely on authorise coming
        // before start.
        print("start " + name());
        return true;
    }
    bool stopStreamAndReturnError(std::shared_ptr<NSError>*) override {
        print("stop " + name());
        return true;
    }
    // Returns a copy of the pointer taken under the lock, so the caller's client stays alive even
    // if a new authorisation replaces it meanwhile. It is null until a client has been authorised.
    std::shared_ptr<CMIOExtensionClient> client() {
        std::lock_guard lock(mutex_);
        return client_;
    }

private:
    std::string name() const { return sink_ ? "sink" : "source"; }
    const bool sink_;
    std::mutex mutex_;
    std::shared_ptr<CMIOExtensionClient> client_;
};

class TestDevice : public CMIOExtensionDeviceSource {
public:
    CMIOExtensionPropertySet availableProperties() override { return {}; }
    std::shared_ptr<CMIOExtensionDeviceProperties>
    devicePropertiesForProperties(const CMIOExtensionPropertySet&, std::shared_ptr<NSError>*) override {
        return std::make_shared<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyDictionary{});
    }
    bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>&,
                             std::shared_ptr<NSError>*) override {
        return true;
    }
};

// Admits every client and offers no properties. The disconnect line it prints shares standard
// output with the command answers, so a reader may meet it between them.
class TestProvider : public CMIOExtensionProviderSource {
public:
    CMIOExtensionPropertySet availableProperties() override { return {}; }
    std::shared_ptr<CMIOExtensionProviderProperties>
    providerPropertiesForProperties(const CMIOExtensionPropertySet&, std::shared_ptr<NSError>*) override {
        return std::make_shared<CMIOExtensionProviderProperties>(CMIOExtensionPropertyDictionary{});
    }
    bool setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>&,
                               std::shared_ptr<NSError>*) override {
        return true;
    }
    bool connectClient(const std::shared_ptr<CMIOExtensionClient>&, std::shared_ptr<NSError>*) override {
        return true;
    }
    void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) override {
        print(json{{"disconnect", client->pid()}}.dump());
    }
};

// Reads the first 8 bytes, which are the first two BGRA pixels, by memcpy to stay clear of
// alignment rules. It returns 0 if the buffer cannot be locked or has no base address; the send
// command numbers from 1, so 0 is never one of its markers.
std::uint64_t markerOf(CVPixelBufferRef pixels) {
    std::uint64_t marker = 0;
    if (CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess)
        return 0;
    if (const void* base = CVPixelBufferGetBaseAddress(pixels))
        std::memcpy(&marker, base, sizeof marker);
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    return marker;
}

// Describes 64 by 16 BGRA buffers for the pool. The caller owns the dictionary and must release
// it. The dictionary retains its values through the type callbacks, which is why the numbers and
// the inner dictionary can be released before returning.
CFDictionaryRef surfaceAttributes() {
    // These must stay 64 bits wide: CFNumberCreate is told kCFNumberSInt64Type and reads 8 bytes
    // through each pointer.
    const std::int64_t width = 64, height = 16, format = kCVPixelFormatType_32BGRA;
    CFNumberRef numbers[] = {CFNumberCreate(nullptr, kCFNumberSInt64Type, &width),
                             CFNumberCreate(nullptr, kCFNumberSInt64Type, &height),
                             CFNumberCreate(nullptr, kCFNumberSInt64Type, &format)};
    // Even an empty dictionary under the IOSurface key asks for buffers backed by an IOSurface,
    // with default settings. Without the key the pool could hand out plain memory, which cannot be
    // shared between processes.
    CFDictionaryRef surface = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
    const void* keys[] = {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey, kCVPixelBufferPixelFormatTypeKey,
                          kCVPixelBufferIOSurfacePropertiesKey};
    const void* values[] = {numbers[0], numbers[1], numbers[2], surface};
    CFDictionaryRef attributes = CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
    for (CFNumberRef number : numbers)
        CFRelease(number);
    CFRelease(surface);
    return attributes;
}

} // namespace

int main(int argc, char** argv) {
    // Usage goes to standard error, since standard output carries the lines that tests parse.
    if (argc != 2) {
        std::fprintf(stderr, "usage: CameraStreamTestProgram <commands>\n");
        return 2;
    }
    auto deviceSource = std::make_shared<TestDevice>();
    auto sourceSource = std::make_shared<TestStreamSource>(false);
    auto sinkSource = std::make_shared<TestStreamSource>(true);
    auto providerSource = std::make_shared<TestProvider>();
    auto provider = std::make_shared<CMIOExtensionProvider>(providerSource, nullptr);
    auto device = std::make_shared<CMIOExtensionDevice>(
        "Stream Test Camera", NSUUID("7D1E5B40-2C1F-4C8E-9E2B-6A1D3F5C7E90"), std::nullopt, deviceSource);
    auto source =
        std::make_shared<CMIOExtensionStream>("Source", NSUUID(), CMIOExtensionStreamDirectionSource,
                                              CMIOExtensionStreamClockTypeHostTime, sourceSource);
    auto sink = std::make_shared<CMIOExtensionStream>("Sink", NSUUID(), CMIOExtensionStreamDirectionSink,
                                                      CMIOExtensionStreamClockTypeHostTime, sinkSource);
    // The streams join the device and the device joins the provider before the service starts, so
    // a client that finds the camera finds both streams. "published" comes last, and the tests
    // wait for it before they look for the device.
    device->addStream(source, nullptr);
    device->addStream(sink, nullptr);
    provider->addDevice(device, nullptr);
    CMIOExtensionProvider::startServiceWithProvider(provider);
    print("published");

    // Guards the kept list, which the consume handler fills and the release command empties,
    // possibly on different threads.
    std::mutex keptMutex;
    std::vector<CVPixelBufferRef> kept;
    CFDictionaryRef attributes = surfaceAttributes();
    CVPixelBufferPoolRef pool = nullptr;
    CVPixelBufferPoolCreate(nullptr, nullptr, attributes, &pool);
    CMVideoFormatDescriptionRef format = nullptr;
    CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_32BGRA, 64, 16, nullptr, &format);
    // These two outlive a single send command. After "send 40" the next frame carries marker 41,
    // and the surface count covers all frames since the program started.
    std::set<std::uint64_t> surfaces;
    std::uint64_t sent = 0;

    // Opening a FIFO for reading blocks until some process has it open for writing, and reading
    // ends when the last writer closes it. The loop's end is therefore the signal to shut down.
    std::ifstream input(argv[1]);
    for (std::string line; std::getline(input, line);) {
        std::istringstream words(line);
        std::string command;
        std::uint64_t number = 0, rate = 30;
        // An absent number leaves its default: "send 40" gives 40 and 30, and "consume" gives 0
        // and 30.
        words >> command >> number >> rate;
        // The rate divides the frame interval below, so it must not be 0. "send 5 0" lands here,
        // and so does text in place of the rate, because a failed extraction stores 0.
        if (rate == 0)
            rate = 30;
        if (command == "consume") {
            // The handler captures locals of main by reference, so it must not run after main has
            // returned. It answers on its own, and the loop may read the next command before the
            // answer is printed.
            sink->consumeSampleBufferFromClient(
                sinkSource->client(),
                [&](CMSampleBufferRef sample, std::uint64_t sequence, CMIOExtensionStreamDiscontinuityFlags,
                    bool more, const std::shared_ptr<NSError>& error) {
                    if (sample == nullptr) {
                        print(json{{"error", error ? error->localizedDescription() : "none"}}.dump());
                        return;
                    }
                    CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
                    {
                        std::lock_guard lock(keptMutex);
                        // CMSampleBufferGetImageBuffer gives no ownership, so the retain is what
                        // keeps the client's surface in use after the handler ends. The buffer is
                        // stored before the line is printed, so a release sent in reply to that
                        // line finds it.
                        kept.push_back(CVPixelBufferRetain(pixels));
                    }
                    print(json{{"consumed", sequence}, {"more", more}, {"marker", markerOf(pixels)}}.dump());
                });
        } else if (command == "release") {
            // This prints while holding the list's lock, whereas the consume handler drops that
            // lock before printing. Taking the two locks in the opposite order anywhere would risk
            // a deadlock.
            std::lock_guard lock(keptMutex);
            for (CVPixelBufferRef pixels : kept)
                CVPixelBufferRelease(pixels);
            kept.clear();
            print("released");
        } else if (command == "notify") {
            sink->notifyScheduledOutputChanged(std::make_shared<CMIOExtensionScheduledOutput>(number, 123));
            print("notified");
        } else if (command == "send") {
            // The deadline moves on by a fixed step from the start, not from the moment a frame
            // was sent, so one late frame does not delay the rest. At 30 a second the step is
            // 33,333,333 ns; at 10 it is 100,000,000 ns.
            auto next = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < number; ++i) {
                CVPixelBufferRef pixels = nullptr;
                // The pool lends a buffer again once nobody holds it. Frames still held by readers
                // force new buffers, and the surface count makes that visible.
                CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &pixels);
                const std::uint64_t marker = ++sent;
                CVPixelBufferLockBaseAddress(pixels, 0);
                std::memcpy(CVPixelBufferGetBaseAddress(pixels), &marker, sizeof marker);
                CVPixelBufferUnlockBaseAddress(pixels, 0);
                surfaces.insert(ostrel::platform::surfaceIdentity(pixels));
                // The presentation time follows the marker, not the pace: marker 3 is stamped 3/30
                // s even when frames go out at 10 a second.
                const CMSampleTimingInfo timing{
                    CMTimeMake(1, 30), CMTimeMake(static_cast<std::int64_t>(marker), 30), kCMTimeInvalid};
                CMSampleBufferRef sample = nullptr;
                CMSampleBufferCreateForImageBuffer(nullptr, pixels, true, nullptr, nullptr, format, &timing,
                                                   &sample);
                source->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone, marker);
                // The sample holds its own reference to the pixel buffer. Both references have to
                // go here, or the buffer would never return to the pool.
                CFRelease(sample);
                CVPixelBufferRelease(pixels);
                next += std::chrono::nanoseconds(1'000'000'000 / rate);
                std::this_thread::sleep_until(next); // a camera's pace
            }
            print(json{{"sent", number}, {"surfaces", surfaces.size()}}.dump());
        }
    }
    // Reached when the command file ends. The service stops first; the buffers still kept and the
    // pool are released after it.
    ostrel::platform::testing::stopService(provider);
    {
        std::lock_guard lock(keptMutex);
        for (CVPixelBufferRef pixels : kept)
            CVPixelBufferRelease(pixels);
    }
    CFRelease(format);
    CVPixelBufferPoolRelease(pool);
    CFRelease(attributes);
    return 0;
}
