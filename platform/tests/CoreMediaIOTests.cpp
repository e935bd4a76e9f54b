/*
 * Drives the CoreMediaIO device and stream calls against a simulated set of devices described by a
 * World. A test usually fills in a World, installs it with setWorld, and then finds the camera and
 * its sink stream through the same property queries a client would use. With those ids it copies
 * the stream's buffer queue, starts and stops the stream and enqueues samples. The world must be
 * installed before the ids are looked up, since they are found by searching the current device
 * list. The fixture resets the simulated platform around each test, because that state is shared
 * by the process.
 */
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform = ostrel::platform::testing;

namespace {

class CoreMediaIO : public ::testing::Test {
protected:
    // Resetting on both sides keeps a test independent of what ran before it and leaves nothing
    // behind for tests outside this fixture.
    void SetUp() override { platform::reset(); }
    void TearDown() override { platform::reset(); }

    // Asks for the size first, then reads that many bytes. Two devices with four-byte ids report 8
    // bytes and give a vector of two, and a size of 0 gives an empty vector. The checks are EXPECT
    // and not ASSERT, because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    static std::vector<CMIOObjectID> list(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                          CMIOObjectPropertyScope scope) {
        const CMIOObjectPropertyAddress address{selector, scope, kCMIOObjectPropertyElementMain};
        UInt32 size = 0;
        EXPECT_EQ(CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size), 0);
        std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID));
        UInt32 used = 0;
        EXPECT_EQ(CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, ids.data()), 0);
        EXPECT_EQ(used, size);
        return ids;
    }

    // Hands the status back instead of checking it, since some worlds contain a device whose UID
    // cannot be read. On failure the text keeps its former value. On success the string comes with
    // a reference for the caller, released here once its characters are copied.
    static OSStatus uid(CMIOObjectID device, std::string& text) {
        const CMIOObjectPropertyAddress address{kCMIODevicePropertyDeviceUID, kCMIOObjectPropertyScopeGlobal,
                                                kCMIOObjectPropertyElementMain};
        CFStringRef value = nullptr;
        UInt32 used = 0;
        const OSStatus status =
            CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof value, &used, &value);
        if (status == 0) {
            text = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
            CFRelease(value);
        }
        return status;
    }

    // The world's camera's id and its only output-scope stream.
    static std::pair<CMIOObjectID, CMIOStreamID> worldSink() {
        for (CMIOObjectID device :
             list(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal)) {
            std::string text;
            // A device with an unreadable UID is skipped, so it cannot hide a camera listed after
            // it.
            if (uid(device, text) == 0 && text == platform::currentWorld().camera.uid) {
                auto streams = list(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput);
                // With several output streams the first is taken. With none the stream id is 0
                // while the device id is still valid, so callers can tell this from a missing
                // camera, where both are 0.
                return {device, streams.empty() ? 0 : streams.front()};
            }
        }
        return {0, 0};
    }

    // Returns a sample the caller owns. The image and format are released before returning,
    // because the sample holds its own references to them.
    static CMSampleBufferRef blackSample() {
        CVPixelBufferRef pixels = nullptr;
        CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, kCVPixelFormatType_32BGRA, nullptr, &pixels);
        CMVideoFormatDescriptionRef format = nullptr;
        // The size and pixel format must match the pixel buffer, or creating the sample fails with
        // an invalid format error.
        CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1280, 720, nullptr,
                                       &format);
        const CMSampleTimingInfo timing{CMTimeMake(1, 30), kCMTimeZero, kCMTimeInvalid};
        CMSampleBufferRef sample = nullptr;
        CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, format,
                                           &timing, &sample);
        CFRelease(pixels);
        CFRelease(format);
        return sample;
    }
};

TEST_F(CoreMediaIO, WorldShapesTheDeviceList) {
    struct Case {
        const char* name;
        platform::World world;
        std::size_t devices;
        bool cameraFound;
        std::size_t outputStreams;
    };
    // Each world starts from the defaults and changes one setting, so a failing case points at
    // that setting.
    platform::World lowerCase, twoStreams, noStreams, absent, unreadable;
    lowerCase.camera.uidInLowerCase = true;
    twoStreams.camera.outputStreams = 2;
    noStreams.camera.outputStreams = 0;
    absent.camera.present = false;
    unreadable.unreadableCameraUID = true;
    // The default world lists two devices. Removing the camera leaves one, and the unreadable
    // entry is an extra device, making three. A lower-case UID keeps both devices but the camera
    // is not found, so its stream count of 0 is not checked.
    const Case cases[] = {
        {"default", platform::World{}, 2, true, 1},     {"lower-case UID", lowerCase, 2, false, 0},
        {"two output streams", twoStreams, 2, true, 2}, {"no output stream", noStreams, 2, true, 0},
        {"camera absent", absent, 1, false, 0},         {"unreadable UID first", unreadable, 3, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::setWorld(c.world);
        const auto devices =
            list(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal);
        EXPECT_EQ(devices.size(), c.devices);
        const auto [camera, sink] = worldSink(); // exact comparison: a lower-case UID does not match
        EXPECT_EQ(camera != 0, c.cameraFound);
        if (camera != 0) {
            EXPECT_EQ(list(camera, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput).size(),
                      c.outputStreams);
        }
    }
    // Installed again so that this part does not depend on which case the table ends with.
    platform::setWorld(unreadable);
    std::string text;
    int unreadableCount = 0;
    for (CMIOObjectID device :
         list(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal))
        unreadableCount += uid(device, text) != 0;
    EXPECT_EQ(unreadableCount, 1);
}

TEST_F(CoreMediaIO, FaultsCanTargetOneSelector) {
    // Must come before the fault is injected: worldSink itself asks for the size of the stream
    // list, and that query would then fail.
    const CMIOObjectID camera = worldSink().first;
    platform::injectStatus("CMIOObjectGetPropertyDataSize:kCMIODevicePropertyStreams", -50);
    const CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                            kCMIOObjectPropertyElementMain};
    UInt32 size = 0;
    // Same function, different selector, so the injected status must not apply.
    EXPECT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
    const CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput,
                                            kCMIOObjectPropertyElementMain};
    EXPECT_EQ(CMIOObjectGetPropertyDataSize(camera, &streams, 0, nullptr, &size), -50);
}

TEST_F(CoreMediaIO, ImmediateConsumerDrainsTheSinkWhileItRuns) {
    platform::World world;
    world.camera.sinkConsumer = platform::SinkConsumer::immediate;
    world.camera.sinkQueueCapacity = 2;
    platform::setWorld(world);
    const long before = platform::liveObjectCount();
    const auto [camera, sink] = worldSink();
    CMSimpleQueueRef queue = nullptr;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(sink, nullptr, nullptr, &queue), 0);
    EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 2);
    ASSERT_EQ(CMIODeviceStartStream(camera, sink), 0);
    // Fifty samples go through a queue of two, so the loop can only finish if the device takes
    // samples out while the stream runs.
    for (int i = 0; i < 50; ++i) {
        // There is no release in this loop. A successful enqueue passes the reference on with the
        // sample, and the live count at the end shows that consumed and dropped samples are both
        // released.
        CMSampleBufferRef sample = blackSample();
        while (CMSimpleQueueEnqueue(queue, sample) != 0)
            std::this_thread::yield(); // the consumer makes room
    }
    ASSERT_EQ(CMIODeviceStopStream(camera, sink), 0);
    const auto activity = platform::cameraSinkActivity();
    EXPECT_FALSE(activity.streamRunning);
    EXPECT_EQ(activity.startCount, 1);
    EXPECT_EQ(activity.stopCount, 1);
    // At most two samples, the queue's capacity, can still be waiting when the stream stops, so at
    // least 50 - 2 = 48 were consumed.
    EXPECT_GE(activity.framesConsumed, 48u);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0) << "stopping drops what the device did not take";
    CFRelease(queue);
    // The test held the last reference, so after the release the platform must no longer report a
    // queue.
    EXPECT_EQ(platform::cameraSinkQueue(), nullptr);
    EXPECT_EQ(platform::liveObjectCount(), before);
}

TEST_F(CoreMediaIO, QueueReleasesWhatIsLeftWhenItsLastOwnerLetsGo) {
    platform::World world;
    // In this mode the queue is handed out already filled to its capacity of three.
    world.camera.sinkQueueMode = platform::SinkQueueMode::full;
    world.camera.sinkQueueCapacity = 3;
    platform::setWorld(world);
    const long before = platform::liveObjectCount();
    CMSimpleQueueRef queue = nullptr;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(worldSink().second, nullptr, nullptr, &queue), 0);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 3);
    CMSampleBufferRef sample = blackSample();
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, sample), kCMSimpleQueueError_QueueIsFull);
    // A refused enqueue does not take the reference, so the caller still has to release the
    // sample.
    CFRelease(sample);
    CFRelease(queue);
    // Releasing the queue must also release the three samples that were in it when it was handed
    // out.
    EXPECT_EQ(platform::liveObjectCount(), before);

    world.camera.sinkQueueMode = platform::SinkQueueMode::refuse;
    platform::setWorld(world);
    ASSERT_EQ(CMIOStreamCopyBufferQueue(worldSink().second, nullptr, nullptr, &queue), 0);
    sample = blackSample();
    // The queue is empty, so this failure comes from the mode and not from a lack of room.
    EXPECT_NE(CMSimpleQueueEnqueue(queue, sample), 0);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
    CFRelease(sample);
    CFRelease(queue);
}

TEST_F(CoreMediaIO, StreamsOfOtherDevicesAreRefused) {
    const auto [camera, sink] = worldSink();
    CMSimpleQueueRef queue = nullptr;
    EXPECT_EQ(CMIOStreamCopyBufferQueue(sink + 100, nullptr, nullptr, &queue), kCMIOHardwareBadStreamError);
    EXPECT_EQ(CMIODeviceStartStream(camera + 1, sink), kCMIOHardwareBadDeviceError);
    platform::injectStatus("CMIODeviceStartStream", -12345);
    EXPECT_EQ(CMIODeviceStartStream(camera, sink), -12345);
    // Neither the call with the wrong device nor the one with the injected status may count as a
    // start.
    EXPECT_EQ(platform::cameraSinkActivity().startCount, 0);
}

} // namespace
