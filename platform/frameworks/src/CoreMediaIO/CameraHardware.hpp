// The devices behind CoreMediaIO's hardware interface, as one backend per
// world: the in-process world's cameras (WorldCameras.cpp) or the cameras
// camera extensions published to the machine's service (MachineCameras.cpp).
// Hardware.cpp checks the caller's arguments and the injected faults, then
// asks the backend of this process's world; only cameraHardware() looks at
// which world that is.
//
// Threads: any thread.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <string>
#include <vector>

namespace ostrel::platform {

// A property resolved to its bytes: a list of IDs, one 32-bit value or a text.
struct CameraPropertyValue {
    OSStatus status = kCMIOHardwareUnknownPropertyError;
    std::vector<CMIOObjectID> ids;
    // One 32-bit value: a smaller buffer is refused rather than filled with nothing.
    bool isScalar = false;
    bool isString = false;
    std::string text;

    UInt32 size() const {
        return isString ? sizeof(CFStringRef) : static_cast<UInt32>(ids.size() * sizeof(CMIOObjectID));
    }

    static CameraPropertyValue ofText(std::string text) {
        CameraPropertyValue value;
        value.status = kCMIOHardwareNoError;
        value.isString = true;
        value.text = std::move(text);
        return value;
    }
    static CameraPropertyValue ofScalar(UInt32 number) {
        CameraPropertyValue value;
        value.status = kCMIOHardwareNoError;
        value.isScalar = true;
        value.ids.push_back(number);
        return value;
    }
    static CameraPropertyValue ofList(std::vector<CMIOObjectID> ids) {
        CameraPropertyValue value;
        value.status = kCMIOHardwareNoError;
        value.ids = std::move(ids);
        return value;
    }
    static CameraPropertyValue failed(OSStatus status) {
        CameraPropertyValue value;
        value.status = status;
        return value;
    }
};

class CameraHardware {
public:
    virtual ~CameraHardware() = default;

    // The devices the system object lists, in order; a failing status when
    // they cannot be found out (no service running).
    virtual OSStatus deviceIDs(std::vector<CMIOObjectID>& ids) = 0;
    // A property of a device or stream (never of the system object);
    // kCMIOHardwareBadObjectError for an object the backend does not have.
    virtual CameraPropertyValue objectProperty(CMIOObjectID object,
                                               const CMIOObjectPropertyAddress& address) = 0;
    virtual OSStatus copyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc queueAltered,
                                     void* queueAlteredRefCon, CMSimpleQueueRef* queue) = 0;
    virtual OSStatus startStream(CMIODeviceID device, CMIOStreamID stream) = 0;
    virtual OSStatus stopStream(CMIODeviceID device, CMIOStreamID stream) = 0;
};

CameraHardware& worldCameras();
CameraHardware& machineCameras();

// The backend of this process's world: the in-process world's in a test,
// else the machine's (which, outside any machine, answers as with no
// service running).
CameraHardware& cameraHardware();

} // namespace ostrel::platform
