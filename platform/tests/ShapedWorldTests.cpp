// The in-process world serves the devices it is described with, and by
// default neutral ones: what the hardware interfaces list is what the test
// wrote into the world, through setWorld or the world setting's document.
#include <CoreAudio/AudioHardware.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform = ostrel::platform::testing;

namespace {

// Takes over the caller's reference to `value`, which must not be null: the string is released
// here and must not be used afterwards. The buffer starts zeroed, so a conversion that writes
// nothing gives an empty string.
std::string text(CFStringRef value) {
    char buffer[256] = {};
    CFStringGetCString(value, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(value);
    return buffer;
}

std::vector<CMIOObjectID> cameras() {
    const CMIOObjectPropertyAddress address{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                            kCMIOObjectPropertyElementMain};
    // Room for sixteen ids is offered; `used` comes back in bytes, so 12 bytes of 4-byte ids leave
    // three entries. Without the resize the unused zero ids would look like devices, and
    // servedCamera would pick one of them as the last.
    std::vector<CMIOObjectID> ids(16);
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr,
                                  UInt32(ids.size() * sizeof(CMIOObjectID)), &used, ids.data()) != 0)
        return {};
    ids.resize(used / sizeof(CMIOObjectID));
    return ids;
}

std::string cameraText(CMIOObjectID device, CMIOObjectPropertySelector selector) {
    const CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal,
                                            kCMIOObjectPropertyElementMain};
    CFStringRef value = nullptr;
    UInt32 used = 0;
    // A failed read gives a marker that matches no expected value, so the test reports a mismatch
    // instead of passing a null string to text(). On success the reference received belongs to
    // this caller, and text() releases it.
    if (CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof value, &used, &value) != 0)
        return "<unreadable>";
    return text(value);
}

// The camera with a sink: the last device listed, and its first output stream.
struct Camera {
    std::string uid, name;
    CMIOObjectID device = 0;
    CMIOStreamID sink = 0;
};

Camera servedCamera() {
    const auto ids = cameras();
    // With no device listed, the empty strings and zero ids returned make the comparisons fail,
    // where ids.back() on an empty list would be undefined.
    if (ids.empty())
        return {};
    Camera camera{cameraText(ids.back(), kCMIODevicePropertyDeviceUID),
                  cameraText(ids.back(), kCMIOObjectPropertyName), ids.back(), 0};
    const CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput,
                                            kCMIOObjectPropertyElementMain};
    UInt32 used = 0;
    // The size offered holds a single stream id, so only the first output stream is taken. `sink`
    // stays 0 if nothing is written.
    CMIOObjectGetPropertyData(camera.device, &streams, 0, nullptr, sizeof camera.sink, &used, &camera.sink);
    return camera;
}

// The width and height of the frames a full sink queue starts with.
std::pair<std::size_t, std::size_t> fillerFrameSize(const Camera& camera) {
    CMSimpleQueueRef queue = nullptr;
    if (CMIOStreamCopyBufferQueue(camera.sink, nullptr, nullptr, &queue) != 0 || queue == nullptr)
        return {0, 0};
    std::pair<std::size_t, std::size_t> size{0, 0};
    // CMSimpleQueue does not retain its elements, so the reference held for a queued sample passes
    // to whoever dequeues it and is released below. An empty queue gives null and leaves the size
    // {0, 0}.
    if (auto* sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue)))) {
        CVImageBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
        size = {CVPixelBufferGetWidth(pixels), CVPixelBufferGetHeight(pixels)};
        CFRelease(sample);
    }
    CFRelease(queue);
    return size;
}

// The name of the audio device with `uid`, or "" when no device has it.
std::string microphoneNamed(const std::string& uid) {
    CFStringRef qualifier = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice,
                                               kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
    // The UID goes in as the qualifier and the device id comes out as the data. `size` is both the
    // room offered and the bytes written.
    const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof qualifier,
                                                       &qualifier, &size, &device);
    CFRelease(qualifier);
    // An unknown UID may also show as a successful call that yields kAudioObjectUnknown, so both
    // outcomes count as no such device.
    if (status != 0 || device == kAudioObjectUnknown)
        return "";
    const AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    CFStringRef value = nullptr;
    // The size must be set again: it still holds that of a 4-byte device id, too small for a
    // string pointer.
    size = sizeof value;
    if (AudioObjectGetPropertyData(device, &name, 0, nullptr, &size, &value) != 0)
        return "<unreadable>";
    return text(value);
}

// The world is shared by the whole process, so it is reset on both sides of a test: nothing left
// by an earlier one shapes it, and nothing it sets reaches the next.
class ShapedWorld : public ::testing::Test {
protected:
    void SetUp() override { platform::reset(); }
    void TearDown() override { platform::reset(); }
};

TEST_F(ShapedWorld, ServesTheDevicesItIsGiven) {
    struct Case {
        const char* name;
        platform::World world;
        std::string cameraUID, cameraName;
        std::pair<std::size_t, std::size_t> frameSize;
        std::string microphoneUID, microphoneName;
    };
    platform::World described;
    described.camera.uid = "com.example.camera.1";
    described.camera.name = "Example Camera";
    described.camera.width = 640;
    described.camera.height = 360;
    described.microphone.uid = "com.example.microphone.1";
    described.microphone.name = "Example Microphone";
    const platform::World fromDocument = platform::worldFromJSON(R"({
        "camera": {"uid": "DOC-CAMERA", "name": "Document Camera", "width": 320, "height": 240},
        "microphone": {"uid": "doc.microphone", "name": "Document Microphone"}})");
    // Each expectation is written out by hand instead of being read back from the world, so a
    // value lost on the way to the hardware interfaces shows up. The first case passes an
    // untouched World and so pins the defaults themselves.
    const Case cases[] = {
        {"the neutral defaults",
         platform::World{},
         "SIMULATED-TEST-CAMERA",
         "Test Camera",
         {1280, 720},
         "SimulatedTestMicrophone",
         "Test Microphone"},
        {"devices described in the world",
         described,
         "com.example.camera.1",
         "Example Camera",
         {640, 360},
         "com.example.microphone.1",
         "Example Microphone"},
        {"devices described by a world document",
         fromDocument,
         "DOC-CAMERA",
         "Document Camera",
         {320, 240},
         "doc.microphone",
         "Document Microphone"},
    };
    // A copy, because the sink settings below are changed in it before it is installed.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // A full queue of capacity one has a frame waiting as soon as it is opened, which
        // fillerFrameSize needs: the second case must dequeue one of 640 by 360.
        c.world.camera.sinkQueueMode = platform::SinkQueueMode::full;
        c.world.camera.sinkQueueCapacity = 1;
        platform::setWorld(c.world);
        const Camera camera = servedCamera();
        EXPECT_EQ(camera.uid, c.cameraUID);
        EXPECT_EQ(camera.name, c.cameraName);
        EXPECT_EQ(fillerFrameSize(camera), c.frameSize);
        EXPECT_EQ(microphoneNamed(c.microphoneUID), c.microphoneName);
        EXPECT_EQ(microphoneNamed("com.ostrel.audio"), "") << "no product's microphone unless described";
    }
}

} // namespace
