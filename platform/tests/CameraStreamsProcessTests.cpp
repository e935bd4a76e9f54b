// Streams across the processes of one machine, from a client's side: this
// test's process feeds and reads a test extension's streams through the
// hardware interface, as the bridge and a conferencing application do.
#include "ServiceTestSupport.hpp"

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>
#include <OstrelPlatformService/SurfaceProtocol.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>

namespace ostrel::platform::service::testing {
namespace {

using nlohmann::json;
namespace platformTesting = ostrel::platform::testing;

CMIOObjectPropertyAddress address(CMIOObjectPropertySelector selector,
                                  CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal) {
    return {selector, scope, kCMIOObjectPropertyElementMain};
}

// Asks for the size first and then for the data: 8 bytes make two IDs. The list is cut to what was
// really written, as it may have shrunk between the calls. If either call fails the result is
// empty, because the used size stays 0.
std::vector<CMIOObjectID> ids(CMIOObjectID object, CMIOObjectPropertyAddress where) {
    UInt32 size = 0;
    if (CMIOObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != kCMIOHardwareNoError)
        return {};
    std::vector<CMIOObjectID> list(size / sizeof(CMIOObjectID));
    UInt32 used = 0;
    CMIOObjectGetPropertyData(object, &where, 0, nullptr, size, &used, list.data());
    list.resize(used / sizeof(CMIOObjectID));
    return list;
}

// The property hands over a string that this function must release. The name has to fit in 127
// bytes of UTF-8 and a terminator; an object without a readable name gives an empty string, which
// matches no device.
std::string nameOf(CMIOObjectID object) {
    const auto where = address(kCMIOObjectPropertyName);
    CFStringRef name = nullptr;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(object, &where, 0, nullptr, sizeof name, &used, &name) !=
        kCMIOHardwareNoError)
        return {};
    char text[128] = {};
    CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(name);
    return text;
}

// A frame of the test extension's size carrying `marker` in its first bytes.
CMSampleBufferRef frame(CVPixelBufferPoolRef pool, CMVideoFormatDescriptionRef format, std::uint64_t marker) {
    CVPixelBufferRef pixels = nullptr;
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &pixels), kCVReturnSuccess);
    CVPixelBufferLockBaseAddress(pixels, 0);
    std::memcpy(CVPixelBufferGetBaseAddress(pixels), &marker, sizeof marker);
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(static_cast<std::int64_t>(marker), 30),
                                    kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    EXPECT_EQ(
        CMSampleBufferCreateForImageBuffer(nullptr, pixels, true, nullptr, nullptr, format, &timing, &sample),
        noErr);
    // The sample keeps the pixels alive from here on. The caller owns the returned sample, and the
    // buffer goes back to the pool when the last holder of the sample or of its pixels lets go.
    CVPixelBufferRelease(pixels);
    return sample;
}

// Runs the service and the test extension as child processes on one temporary machine and joins
// this process to it as a client. Tests write commands to a FIFO and read the extension's output
// line by line, so every line it prints must be read in turn.
class CameraStreams : public ::testing::Test {
protected:
    void SetUp() override {
        // The extension registers with the service, so it must not be started before the service
        // says it is ready.
        ASSERT_THAT(service.readLine(), ::testing::HasSubstr("\"ready\""));
        ASSERT_EQ(::mkfifo(commandsPath.c_str(), 0600), 0);
        // Opened for both reading and writing, the FIFO does not make this call wait for a reader.
        // It also keeps one writer present, so the extension sees no end of file between commands.
        // O_CLOEXEC keeps the write end out of the children; an extension that inherited it would
        // never see its input end.
        commands = UniqueFd(::open(commandsPath.c_str(), O_RDWR | O_CLOEXEC));
        extension = std::make_unique<ChildProcess>(
            std::vector<std::string>{OSTREL_CAMERA_STREAM_PROGRAM, commandsPath.string()},
            std::vector<std::string>{"OSTREL_PLATFORM_ROOT=" + root.folder.string()});
        ASSERT_EQ(extension->readLine(), "published");
        // Joins this process to the machine. It must come before the device lookup below, which is
        // the first hardware call of the test.
        ostrel::platform::testing::enterMachine(root.folder);
        for (CMIOObjectID id : ids(kCMIOObjectSystemObject, address(kCMIOHardwarePropertyDevices)))
            if (nameOf(id) == "Stream Test Camera")
                device = id;
        // The ID stays 0 when no device carries the extension's name.
        ASSERT_NE(device, 0u);
        const auto inputs = ids(device, address(kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput));
        const auto outputs = ids(device, address(kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput));
        ASSERT_EQ(inputs.size(), 1u);
        ASSERT_EQ(outputs.size(), 1u);
        // Directions are seen from the client: it reads the extension's source stream under the
        // input scope and feeds its sink stream under the output scope.
        source = inputs[0];
        sink = outputs[0];
        makePool();
    }
    // GoogleTest calls this even when an assertion ended SetUp early, so any of these may still be
    // null.
    void TearDown() override {
        if (queue != nullptr)
            CFRelease(queue);
        if (pool != nullptr)
            CVPixelBufferPoolRelease(pool);
        if (format != nullptr)
            CFRelease(format);
        ostrel::platform::testing::leaveMachine();
    }

    // Makes buffers of the extension's own size and format, backed by surfaces so that another
    // process can map them. A failed assertion in here returns from this helper alone.
    void makePool() {
        const std::int64_t width = 64, height = 16, pixelFormat = kCVPixelFormatType_32BGRA;
        CFNumberRef numbers[] = {CFNumberCreate(nullptr, kCFNumberSInt64Type, &width),
                                 CFNumberCreate(nullptr, kCFNumberSInt64Type, &height),
                                 CFNumberCreate(nullptr, kCFNumberSInt64Type, &pixelFormat)};
        CFDictionaryRef surface = CFDictionaryCreate(
            nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        const void* keys[] = {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey,
                              kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferIOSurfacePropertiesKey};
        const void* values[] = {numbers[0], numbers[1], numbers[2], surface};
        CFDictionaryRef attributes = CFDictionaryCreate(
            nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attributes, &pool), kCVReturnSuccess);
        ASSERT_EQ(
            CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_32BGRA, 64, 16, nullptr, &format),
            noErr);
        for (CFNumberRef number : numbers)
            CFRelease(number);
        CFRelease(surface);
        CFRelease(attributes);
    }

    // Sends a command to the extension; its next line.
    std::string command(const std::string& line) {
        // The newline ends the extension's getline. The reply is simply the next line printed, so
        // callers must first read pending lines such as "start sink", or one of those would be
        // taken for the answer.
        const std::string text = line + "\n";
        EXPECT_EQ(::write(commands.get(), text.data(), text.size()), ssize_t(text.size()));
        return extension->readLine();
    }
    // With exceptions off, a line that is not JSON gives a discarded value, which equals none of
    // the expected objects, so the comparison fails instead of the parser throwing.
    json commandJSON(const std::string& line) { return json::parse(command(line), nullptr, false); }

    // The order of these members matters. The folder must exist before the service is started with
    // its path, and members are destroyed in reverse, so the extension goes before the FIFO's
    // descriptor, the service after both, and the folder last.
    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    ChildProcess service{{OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string()}};
    const std::filesystem::path commandsPath = temporary.parent() / "commands";
    UniqueFd commands;
    std::unique_ptr<ChildProcess> extension;
    CMIOObjectID device = 0, source = 0, sink = 0;
    CMSimpleQueueRef queue = nullptr;
    CVPixelBufferPoolRef pool = nullptr;
    CMVideoFormatDescriptionRef format = nullptr;
};

TEST_F(CameraStreams, TheExtensionConsumesWhatThisProcessQueuedWithSequenceNumbers) {
    ASSERT_EQ(CMIOStreamCopyBufferQueue(sink, nullptr, nullptr, &queue), kCMIOHardwareNoError);
    // The queue is this process's, as large as the extension asks.
    EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 3);
    // Starting makes the extension print two lines, the authorisation and then the start. Both are
    // read below, before any command is sent.
    ASSERT_EQ(CMIODeviceStartStream(device, sink), kCMIOHardwareNoError);
    // The extension knows this process by the pid the kernel gave the service;
    // an unsigned process has no signing identifier.
    const json authorized = json::parse(extension->readLine(), nullptr, false);
    EXPECT_EQ(authorized.value("pid", 0), ::getpid());
    EXPECT_EQ(authorized.value("signingID", ""), "-");
    EXPECT_EQ(extension->readLine(), "start sink");

    for (std::uint64_t marker : {11u, 12u}) {
        CMSampleBufferRef sample = frame(pool, format, marker);
        // CMSimpleQueue does not retain its elements. The reference made by frame() travels with
        // the pointer to whoever takes the sample out, so it is not released here.
        ASSERT_EQ(CMSimpleQueueEnqueue(queue, sample), noErr);
    }
    // Sequence numbers count from 1 in the order of consumption. With 11 and 12 queued, the first
    // consume takes 11 and reports more, as 12 still waits; the second takes 12 and reports none.
    // A third gets an error at once instead of waiting for a frame.
    EXPECT_EQ(commandJSON("consume"), json({{"consumed", 1}, {"more", true}, {"marker", 11}}));
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 1);
    EXPECT_EQ(commandJSON("consume"), json({{"consumed", 2}, {"more", false}, {"marker", 12}}));
    EXPECT_THAT(commandJSON("consume").value("error", ""),
                ::testing::HasSubstr("No sample buffer is waiting"));

    // The sink's scheduled output reaches this feeding client.
    EXPECT_EQ(command("notify 2"), "notified");
    // The extension's "notified" line does not show that the notice has reached this process, so
    // the test waits for it before reading the list.
    ASSERT_TRUE(platformTesting::waitForReceivedScheduledOutputs(1));
    const auto outputs = platformTesting::receivedScheduledOutputs();
    EXPECT_EQ(outputs.back().sequenceNumber, 2u);
    EXPECT_EQ(outputs.back().hostTimeInNanoseconds, 123u);

    // The extension still holds both frames: the pool does not lend their
    // buffers again until it lets go.
    CVPixelBufferRef fresh = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &fresh), kCVReturnSuccess);
    CVPixelBufferLockBaseAddress(fresh, kCVPixelBufferLock_ReadOnly);
    // A buffer lent again keeps its old contents and would show 11 or 12 here, whereas one never
    // used reads as 0.
    std::uint64_t stale = 0;
    std::memcpy(&stale, CVPixelBufferGetBaseAddress(fresh), sizeof stale);
    CVPixelBufferUnlockBaseAddress(fresh, kCVPixelBufferLock_ReadOnly);
    EXPECT_EQ(stale, 0u); // a new buffer, not one the extension holds
    CVPixelBufferRelease(fresh);
    EXPECT_EQ(command("release"), "released");
    // "released" tells that the extension let go, but the news still has to travel to this
    // process. Drawing from the pool before no surface is lent could yield new buffers instead of
    // the returned ones.
    ASSERT_TRUE(platformTesting::waitForLentSurfaces(0));
    std::set<std::uint64_t> markers;
    // All three buffers are held at once, so the pool cannot lend the same one twice. The two
    // freed frames and the buffer released above make three, so 11 and 12 both turn up in whatever
    // order the pool lends them.
    std::vector<CVPixelBufferRef> again(3);
    for (auto& pixels : again) {
        ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &pixels), kCVReturnSuccess);
        CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        std::uint64_t marker = 0;
        std::memcpy(&marker, CVPixelBufferGetBaseAddress(pixels), sizeof marker);
        CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        markers.insert(marker);
    }
    for (auto pixels : again)
        CVPixelBufferRelease(pixels);
    EXPECT_TRUE(markers.contains(11u) && markers.contains(12u)) << "the freed buffers are lent again";

    // A stop reaches the extension once; one more changes nothing there.
    EXPECT_EQ(CMIODeviceStopStream(device, sink), kCMIOHardwareNoError);
    EXPECT_EQ(extension->readLine(), "stop sink");
    EXPECT_EQ(CMIODeviceStopStream(device, sink), kCMIOHardwareNoError);
    // Had the second stop reached the extension, "stop sink" would be the next line and this
    // comparison would fail.
    EXPECT_EQ(command("notify 3"), "notified");
}

// Counts the queue callbacks. The callback is passed as a plain C function pointer, so its lambda
// can capture nothing and needs a counter outside the test. It is atomic because the callback may
// run on another thread.
std::atomic<int> altered{0};

TEST_F(CameraStreams, AReaderThatStopsTakingFramesLosesOnlyItsOwn) {
    ASSERT_EQ(CMIOStreamCopyBufferQueue(
                  source, [](CMIOStreamID, void*, void*) { altered.fetch_add(1, std::memory_order_relaxed); },
                  nullptr, &queue),
              kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStartStream(device, source), kCMIOHardwareNoError);
    extension->readLine(); // authorised
    EXPECT_EQ(extension->readLine(), "start source");
    // A second reader, in its own process, that takes every frame.
    ChildProcess viewer({OSTREL_VIEWER_PATH, "--device", "Stream Test Camera"},
                        {"OSTREL_PLATFORM_ROOT=" + root.folder.string()});
    // The extension authorises and starts once more for the viewer. Both lines have to be read
    // here, or the answer to the send command would be confused with them.
    extension->readLine();
    EXPECT_EQ(extension->readLine(), "start source");

    // This process takes nothing: its queue fills and it loses the rest,
    // the viewer gets every frame, and the extension's pool stays small.
    // At 10 a second, so that a viewer slowed down by a busy machine still
    // takes each frame before the next comes.
    const json sent = commandJSON("send 40 10");
    EXPECT_EQ(sent["sent"], 40);
    EXPECT_LE(sent["surfaces"].get<int>(), 16);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), CMSimpleQueueGetCapacity(queue));
    // The callback ran once for each frame that entered the queue and not for those dropped while
    // it was full.
    EXPECT_EQ(altered.load(std::memory_order_relaxed), CMSimpleQueueGetCapacity(queue));
    // The oldest frames wait, in order.
    for (std::int64_t marker = 1; marker <= 3; ++marker) {
        auto* sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue)));
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample).value, marker);
        CFRelease(sample);
    }
    // Its lines count the frames of each second; a second without any after
    // the first ends the count.
    int seen = 0;
    // Lines with 0 frames from before the sending began are skipped, as nothing has been seen yet.
    // The loop ends at 40 frames, at the first empty second after some were seen, or when the
    // viewer's output ends.
    for (std::string line; seen < 40 && !(line = viewer.readLine()).empty();) {
        const int frames = json::parse(line, nullptr, false).value("frames", 0);
        if (frames == 0 && seen > 0)
            break;
        seen += frames;
    }
    EXPECT_EQ(seen, 40);
    viewer.signal(SIGTERM);
    json summary;
    // Reads on to the end of the output and keeps the last line, which holds the total. That total
    // must agree with the sum of the lines read above.
    for (std::string line; !(line = viewer.readLine()).empty();)
        summary = json::parse(line, nullptr, false);
    EXPECT_EQ(summary.value("frames", 0), 40) << summary.dump();
    EXPECT_EQ(viewer.wait(), 0);
}

TEST_F(CameraStreams, MalformedStreamMessagesFailAndTheConnectionGoesOn) {
    auto connection = connectTo(root);
    ASSERT_TRUE(connection);
    // A valid descriptor that is no surface, so that the case carrying it gets past any check that
    // a descriptor is present.
    const UniqueFd notASurface(::memfd_create("not-a-surface", MFD_CLOEXEC));
    struct Case {
        const char* name;
        std::string method;
        json body;
        bool withDescriptor;
    };
    // Every row must fail for its content alone. The ID 1 << 40 is 1,099,511,627,776, whose low 32
    // bits are 0: cut down to 32 bits it would pass for another ID, so it has to be refused as it
    // stands.
    const Case cases[] = {
        {"start without IDs", protocol::camera::startStream, json::object(), false},
        {"start with text IDs", protocol::camera::startStream, {{"device", "a"}, {"stream", "b"}}, false},
        {"stop of an ID beyond 32 bits",
         protocol::camera::stopStream,
         {{"device", 1ull << 40}, {"stream", 1}},
         false},
        {"consume by a process that publishes nothing",
         protocol::camera::consume,
         {{"client", "x"}, {"stream", "y"}},
         false},
        {"send without a surface",
         protocol::camera::send,
         {{"stream", "y"}, {"sample", json::object()}},
         false},
        {"send naming another surface",
         protocol::camera::send,
         {{"stream", "y"}, {"sample", {{"pixelBuffer", {{"surface", 1}}}}}},
         true},
        {"release of no list", protocol::surface::release, {{"surfaces", 3}}, false},
        {"answer to no call", protocol::common::answerCall, {{"call", 999}}, false},
        {"answer without a call", protocol::common::answerCall, {{"body", json::object()}}, false},
    };
    for (const Case& test : cases) {
        std::vector<UniqueFd> descriptors;
        // The list owns and closes what it holds, so the row gets a duplicate and the original
        // stays open.
        if (test.withDescriptor)
            descriptors.emplace_back(::fcntl(notASurface.get(), F_DUPFD_CLOEXEC, 0));
        const ServiceReply reply = connection->request(test.method, test.body, descriptors);
        EXPECT_EQ(reply.status, ServiceStatus::failed) << test.name;
    }
    // The same connection has to answer after all these failures: a bad message costs its sender
    // that one request, not the connection.
    EXPECT_TRUE(connection->request(protocol::common::ping).ok());
}

} // namespace
} // namespace ostrel::platform::service::testing
