// CoreMediaIO's hardware interface: the system object, the devices and
// their streams, each call checked for its arguments and injected faults and
// then answered by the backend of this process's world (CameraHardware.hpp).
#include "CameraHardware.hpp"

#include <CoreMediaIO/CMIOHardware.h>
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ostrel::platform {

// The world is asked for on each call and nothing is cached here.
CameraHardware& cameraHardware() {
    return worldKind() == WorldKind::inProcess ? worldCameras() : machineCameras();
}

namespace {

// Gives fault injection a text for the property, so a fault can be aimed at one selector of a
// call. Selectors not listed share the default and cannot be told apart there.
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

// The system object's answers are the same in every world; the rest is the backend's.
CameraPropertyValue lookup(CMIOObjectID object, const CMIOObjectPropertyAddress& address) {
    CameraHardware& hardware = cameraHardware();
    // Device and stream IDs belong to the backend, which also decides about unknown ones.
    if (object != kCMIOObjectSystemObject)
        return hardware.objectProperty(object, address);
    std::vector<CMIOObjectID> ids;
    // The list is fetched before the selector is looked at, so every property of the system object
    // fails with the backend's status when the devices cannot be listed.
    if (const OSStatus status = hardware.deviceIDs(ids); status != kCMIOHardwareNoError)
        return CameraPropertyValue::failed(status);
    if (address.mSelector == kCMIOHardwarePropertyDevices)
        return CameraPropertyValue::ofList(std::move(ids));
    // A list with one entry, so its reported size is that of a single ID; isScalar stays false.
    if (address.mSelector == kCMIOHardwarePropertyAllowScreenCaptureDevices)
        return CameraPropertyValue::ofList({1});
    // A default value carries the unknown property status, so this is an error and not an empty
    // answer.
    return {};
}

} // namespace
} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address) {
    // Any failing status counts as "no", including a backend that cannot list its devices.
    return address != nullptr && lookup(objectID, *address).status == kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                       UInt32, const void*, UInt32* dataSize) {
    if (address == nullptr || dataSize == nullptr)
        return kCMIOHardwareIllegalOperationError;
    // Comes before the lookup, so an injected failure never reaches the backend.
    if (const std::int32_t status =
            injectedStatus("CMIOObjectGetPropertyDataSize", selectorName(address->mSelector)))
        return status;
    // Three IDs of 4 bytes report 12. A text reports the size of a CFStringRef, not its length,
    // because the data call hands out a reference.
    const CameraPropertyValue value = lookup(objectID, *address);
    if (value.status != kCMIOHardwareNoError)
        return value.status;
    *dataSize = value.size();
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                   const void*, UInt32 dataSize, UInt32* dataUsed, void* data) {
    // A null buffer is accepted only with a size of 0.
    if (address == nullptr || dataUsed == nullptr || (data == nullptr && dataSize > 0))
        return kCMIOHardwareIllegalOperationError;
    if (const std::int32_t status =
            injectedStatus("CMIOObjectGetPropertyData", selectorName(address->mSelector)))
        return status;
    // Looked up afresh rather than remembered from the size call, so a list may have grown or
    // shrunk in between.
    const CameraPropertyValue value = lookup(objectID, *address);
    if (value.status != kCMIOHardwareNoError)
        return value.status;
    // A text reference or a scalar is useless in part, so a short buffer is an error here, while a
    // list is cut to fit below.
    if ((value.isString && dataSize < sizeof(CFStringRef)) || (value.isScalar && dataSize < sizeof(UInt32)))
        return kCMIOHardwareBadPropertySizeError;
    if (value.isString) {
        // The reference created here is not released in this function: it passes to the caller
        // through data.
        CFStringRef text =
            CFStringCreateWithCString(kCFAllocatorDefault, value.text.c_str(), kCFStringEncodingUTF8);
        // Copies the reference itself, not the characters.
        std::memcpy(data, &text, sizeof text);
        *dataUsed = sizeof(CFStringRef);
        return kCMIOHardwareNoError;
    }
    // A list fills as many whole entries as the buffer holds.
    const std::size_t fit = std::min<std::size_t>(dataSize / sizeof(CMIOObjectID), value.ids.size());
    // A 10-byte buffer takes two 4-byte IDs and reports 8 bytes used. When nothing fits, data may
    // be null, so the copy is skipped.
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
    // The devices themselves are not used; the call is made for its status, so setting fails just
    // as reading does when the backend cannot list them.
    std::vector<CMIOObjectID> devices;
    if (const OSStatus status = cameraHardware().deviceIDs(devices); status != kCMIOHardwareNoError)
        return status;
    // This is the one property that can be set; other objects and selectors are answered as
    // unknown.
    if (objectID != kCMIOObjectSystemObject ||
        address->mSelector != kCMIOHardwarePropertyAllowScreenCaptureDevices)
        return kCMIOHardwareUnknownPropertyError;
    // The size must match exactly, unlike reading, where a larger buffer is fine.
    if (dataSize != sizeof(UInt32))
        return kCMIOHardwareBadPropertySizeError;
    return kCMIOHardwareNoError;
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                   void* queueAlteredRefCon, CMSimpleQueueRef* queue) {
    // The output is cleared before the fault check, so an injected failure leaves null rather than
    // an old queue.
    if (queue == nullptr)
        return kCMIOHardwareIllegalOperationError;
    *queue = nullptr;
    if (const std::int32_t status = injectedStatus("CMIOStreamCopyBufferQueue"))
        return status;
    return cameraHardware().copyBufferQueue(streamID, queueAlteredProc, queueAlteredRefCon, queue);
}

OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    // An injected failure returns before the backend hears of the start, so no stream is started.
    if (const std::int32_t status = injectedStatus("CMIODeviceStartStream"))
        return status;
    return cameraHardware().startStream(deviceID, streamID);
}

OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    // With an injected failure the backend is not asked to stop, so the stream stays as it was.
    if (const std::int32_t status = injectedStatus("CMIODeviceStopStream"))
        return status;
    return cameraHardware().stopStream(deviceID, streamID);
}

} // extern "C"
