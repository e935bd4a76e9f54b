/*
 * Resolves the UIDs of the camera and the program microphone into the object ids that CoreMediaIO
 * and CoreAudio use. The camera is found by reading the system's device list and comparing each
 * device's UID; the microphone by one translation query that CoreAudio answers itself. Both report
 * a failed call as 0, so a caller has one value to test. No state is kept here, so each lookup
 * asks the system afresh.
 */
#include "DeviceLookup.hpp"

#include <Ostrel/CFOwned.hpp>
#include <Ostrel/Shared.hpp>

#include <vector>

namespace ostrel::relay {
namespace {

CMIOObjectPropertyAddress globalAddress(CMIOObjectPropertySelector selector) {
    return CMIOObjectPropertyAddress{selector, kCMIOObjectPropertyScopeGlobal,
                                     kCMIOObjectPropertyElementMain};
}

CFOwned<CFStringRef> makeString(const char* text) {
    return CFOwned<CFStringRef>(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

// A device whose UID cannot be read counts as no match, so one failing device does not end the
// search in cameraDevice(). The string comes back with a reference that the caller must release,
// hence the CFOwned.
bool hasCameraUID(CMIOObjectID device, CFStringRef expected) {
    const CMIOObjectPropertyAddress address = globalAddress(kCMIODevicePropertyDeviceUID);
    CFOwned<CFStringRef> uid;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof(CFStringRef), &used, uid.out()) != 0 ||
        uid.get() == nullptr)
        return false;
    return CFStringCompare(uid.get(), expected, kCFCompareCaseInsensitive) == kCFCompareEqualTo;
}

} // namespace

CMIOObjectID cameraDevice() {
    // Camera extensions are listed to clients only while screen-capture
    // devices are allowed. Its result does not matter: a refusal just means
    // the camera is not found below.
    const CMIOObjectPropertyAddress allowAddress =
        globalAddress(kCMIOHardwarePropertyAllowScreenCaptureDevices);
    const UInt32 allow = 1;
    CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &allowAddress, 0, nullptr, sizeof(allow), &allow);

    const CMIOObjectPropertyAddress devicesAddress = globalAddress(kCMIOHardwarePropertyDevices);
    UInt32 size = 0;
    if (CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devicesAddress, 0, nullptr, &size) != 0)
        return 0;
    // The size is in bytes: 12 bytes of 4-byte ids make three entries. They start as 0, so an
    // entry the second call leaves unfilled holds no stray id.
    std::vector<CMIOObjectID> devices(size / sizeof(CMIOObjectID), 0);
    if (devices.empty())
        return 0;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devicesAddress, 0, nullptr,
                                  static_cast<UInt32>(devices.size() * sizeof(CMIOObjectID)), &used,
                                  devices.data()) != 0)
        return 0;

    const CFOwned<CFStringRef> expected = makeString(cameraDeviceUID);
    for (CMIOObjectID device : devices) {
        if (hasCameraUID(device, expected.get()))
            return device;
    }
    return 0;
}

AudioObjectID microphoneDevice() {
    // The UID goes in as the qualifier; the answer is one device id, the
    // unknown object (0) when no device has that UID.
    const CFOwned<CFStringRef> uid = makeString(programMicrophone.deviceUID);
    // The qualifier is the reference itself, passed by address with the size of a pointer, so it
    // needs a named local; `uid` keeps the string alive during the call.
    const CFStringRef qualifier = uid.get();
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof(device);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(qualifier), &qualifier, &size,
                                   &device) != 0)
        return 0;
    return device;
}

} // namespace ostrel::relay
