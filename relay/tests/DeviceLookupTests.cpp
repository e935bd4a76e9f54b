/*
 * Runs the camera and microphone lookups against a simulated platform that useWorld() sets up
 * before them. One test goes through a table of changed worlds and failing platform calls and
 * checks for both lookups whether an id comes back, so a fault on one side must not spoil the
 * other. The second test follows the microphone's id back to the UID it publishes.
 */
#include "DeviceLookup.hpp"

#include "PlatformFixture.hpp"

#include <Ostrel/Shared.hpp>

namespace ostrel::relay {
namespace {

using test::FaultSpec;
using test::platform::World;

class DeviceLookupTest : public test::PlatformTest {};

TEST_F(DeviceLookupTest, FindsEachDeviceOrReportsNotFoundWithoutFailing) {
    struct Case {
        const char* name;
        std::function<void(World&)> shape;
        FaultSpec fault;
        bool camera;
        bool microphone;
    };
    // A camera UID in lower case still matches, and an unreadable one is passed over instead of
    // ending the search. A refused screen-capture allowance costs nothing, but without the device
    // list no camera is found.
    const Case cases[] = {
        {"both present", nullptr, {}, true, true},
        {"camera UID in lower case", [](World& w) { w.camera.uidInLowerCase = true; }, {}, true, true},
        {"an unreadable UID before the camera",
         [](World& w) { w.unreadableCameraUID = true; },
         {},
         true,
         true},
        {"no other cameras", [](World& w) { w.otherCameras = 0; }, {}, true, true},
        {"three other cameras", [](World& w) { w.otherCameras = 3; }, {}, true, true},
        {"camera missing", [](World& w) { w.camera.present = false; }, {}, false, true},
        {"microphone missing", [](World& w) { w.microphone.present = false; }, {}, true, false},
        {"no devices at all",
         [](World& w) {
             w.camera.present = false;
             w.otherCameras = 0;
             w.microphone.present = false;
         },
         {},
         false,
         false},
        {"UID translation fails", [](World& w) { w.uidTranslationFails = true; }, {}, true, false},
        {"translation call fails",
         nullptr,
         {"AudioObjectGetPropertyData:kAudioHardwarePropertyTranslateUIDToDevice", -50},
         true,
         false},
        {"device list size fails",
         nullptr,
         {"CMIOObjectGetPropertyDataSize:kCMIOHardwarePropertyDevices", -50},
         false,
         true},
        {"device list read fails",
         nullptr,
         {"CMIOObjectGetPropertyData:kCMIOHardwarePropertyDevices", -50},
         false,
         true},
        {"one UID read fails, the next device is tried",
         nullptr,
         {"CMIOObjectGetPropertyData:kCMIODevicePropertyDeviceUID", -50, 0, 1},
         true,
         true},
        {"every UID read fails",
         nullptr,
         {"CMIOObjectGetPropertyData:kCMIODevicePropertyDeviceUID", -50},
         false,
         true},
        {"screen-capture allowance refused",
         nullptr,
         {"CMIOObjectSetPropertyData:kCMIOHardwarePropertyAllowScreenCaptureDevices", -50},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useWorld(c.shape, c.fault);
        // Counted after useWorld(), so that what the world itself creates is not taken for a leak.
        const long liveBefore = test::platform::liveObjectCount();

        // Compared only as found or not found: 0 stands both for a missing device and for a failed
        // call.
        EXPECT_EQ(cameraDevice() != 0, c.camera);
        EXPECT_EQ(microphoneDevice() != 0, c.microphone);

        // Every UID string the lookups read or made is released again.
        EXPECT_EQ(test::platform::liveObjectCount(), liveBefore);
    }
}

// The id found is the device that publishes the microphone's UID, not just
// any answer other than 0.
TEST_F(DeviceLookupTest, MicrophoneIsTheDeviceWithTheMicrophoneUID) {
    useWorld(nullptr);
    const AudioObjectID microphone = microphoneDevice();
    // Stops here on 0, which names no device to ask for its UID.
    ASSERT_NE(microphone, 0u);
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    CFStringRef uid = nullptr;
    // The room for one string reference, not for the text it refers to.
    UInt32 size = sizeof uid;
    ASSERT_EQ(AudioObjectGetPropertyData(microphone, &address, 0, nullptr, &size, &uid), 0);
    char text[128] = {};
    CFStringGetCString(uid, text, sizeof text, kCFStringEncodingUTF8);
    // The property read hands its caller a reference to release; the text was copied out before.
    CFRelease(uid);
    EXPECT_STREQ(text, programMicrophone.deviceUID);
}

} // namespace
} // namespace ostrel::relay
