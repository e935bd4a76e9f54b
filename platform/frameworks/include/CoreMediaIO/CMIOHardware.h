// CoreMediaIO's hardware interface as a client process sees it: the system
// object and its devices, object properties, device streams and a stream's
// buffer queue.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CMSimpleQueue.h>

extern "C" {

// Devices, streams and the system object share one ID type, so a stream ID passed where a device
// ID belongs compiles without a warning.
typedef UInt32 CMIOObjectID;
typedef CMIOObjectID CMIODeviceID;
typedef CMIOObjectID CMIOStreamID;
typedef UInt32 CMIOObjectPropertySelector;
typedef UInt32 CMIOObjectPropertyScope;
typedef UInt32 CMIOObjectPropertyElement;

// A property is identified by the three fields together: the selector says what is asked, the
// scope on which side of the object, the element which part of it. Fill in all three before a
// call, since a plain C struct starts with undefined contents.
typedef struct CMIOObjectPropertyAddress {
    CMIOObjectPropertySelector mSelector;
    CMIOObjectPropertyScope mScope;
    CMIOObjectPropertyElement mElement;
} CMIOObjectPropertyAddress;

// The alias takes no parameters of its own: the four characters written after it become the
// arguments of OSTREL_FOUR_CHAR_CODE.
#define OSTREL_CMIO_FCC OSTREL_FOUR_CHAR_CODE

// Apart from zero, these codes are four ASCII characters packed into 32 bits. The top bit is
// therefore clear and the signed value positive, so test for failure with != kCMIOHardwareNoError;
// a test for < 0 would miss them.
enum : OSStatus {
    kCMIOHardwareNoError = 0,
    // The characters name the state that was found, not the one that was wanted: 'run ' reports a
    // device that is not stopped, and 'stop' below one that is not running.
    kCMIOHardwareNotStoppedError = static_cast<OSStatus>(OSTREL_CMIO_FCC('r', 'u', 'n', ' ')),
    kCMIOHardwareNotRunningError = static_cast<OSStatus>(OSTREL_CMIO_FCC('s', 't', 'o', 'p')),
    kCMIOHardwareUnspecifiedError = static_cast<OSStatus>(OSTREL_CMIO_FCC('w', 'h', 'a', 't')),
    kCMIOHardwareUnknownPropertyError = static_cast<OSStatus>(OSTREL_CMIO_FCC('w', 'h', 'o', '?')),
    kCMIOHardwareBadPropertySizeError = static_cast<OSStatus>(OSTREL_CMIO_FCC('!', 's', 'i', 'z')),
    kCMIOHardwareIllegalOperationError = static_cast<OSStatus>(OSTREL_CMIO_FCC('n', 'o', 'p', 'e')),
    kCMIOHardwareBadObjectError = static_cast<OSStatus>(OSTREL_CMIO_FCC('!', 'o', 'b', 'j')),
    kCMIOHardwareBadDeviceError = static_cast<OSStatus>(OSTREL_CMIO_FCC('!', 'd', 'e', 'v')),
    kCMIOHardwareBadStreamError = static_cast<OSStatus>(OSTREL_CMIO_FCC('!', 's', 't', 'r')),
    kCMIOHardwareUnsupportedOperationError = static_cast<OSStatus>(OSTREL_CMIO_FCC('u', 'n', 'o', 'p')),
    kCMIOHardwareSuspendedBySystemError = static_cast<OSStatus>(OSTREL_CMIO_FCC('d', 'e', 'n', 'y')),
    kCMIODeviceUnsupportedFormatError = static_cast<OSStatus>(OSTREL_CMIO_FCC('!', 'd', 'a', 't')),
    kCMIODevicePermissionsError = static_cast<OSStatus>(OSTREL_CMIO_FCC('!', 'h', 'o', 'g')),
};

// Zero stands for no object. The system object has the fixed ID 1, so a client can start there
// without a lookup, read the device list and go on to each device's streams.
enum : CMIOObjectID {
    kCMIOObjectUnknown = 0,
    kCMIOObjectSystemObject = 1,
};

enum : CMIOObjectPropertyScope {
    kCMIOObjectPropertyScopeGlobal = OSTREL_CMIO_FCC('g', 'l', 'o', 'b'),
    kCMIOObjectPropertyScopeWildcard = OSTREL_CMIO_FCC('*', '*', '*', '*'),
    kCMIODevicePropertyScopeInput = OSTREL_CMIO_FCC('i', 'n', 'p', 't'),
    kCMIODevicePropertyScopeOutput = OSTREL_CMIO_FCC('o', 'u', 't', 'p'),
    kCMIODevicePropertyScopePlayThrough = OSTREL_CMIO_FCC('p', 't', 'r', 'u'),
};

// Main and Master are both 0 and interchangeable, so a switch cannot have a case for each. The
// wildcard has all 32 bits set.
enum : CMIOObjectPropertyElement {
    kCMIOObjectPropertyElementMain = 0,
    kCMIOObjectPropertyElementMaster = 0,
    kCMIOObjectPropertyElementWildcard = 0xFFFFFFFF,
};

// A selector makes sense only on the matching kind of object: the Hardware ones on the system
// object, the Device ones on a device, the Stream one on a stream. 'dev#' and 'stm#' yield arrays
// of 4-byte IDs, so a data size of 12 means three entries.
enum : CMIOObjectPropertySelector {
    kCMIOObjectPropertyClass = OSTREL_CMIO_FCC('c', 'l', 'a', 's'),
    kCMIOObjectPropertyName = OSTREL_CMIO_FCC('l', 'n', 'a', 'm'),
    kCMIOObjectPropertyManufacturer = OSTREL_CMIO_FCC('l', 'm', 'a', 'k'),
    kCMIOHardwarePropertyDevices = OSTREL_CMIO_FCC('d', 'e', 'v', '#'),
    kCMIOHardwarePropertyAllowScreenCaptureDevices = OSTREL_CMIO_FCC('y', 'e', 's', ' '),
    kCMIODevicePropertyDeviceUID = OSTREL_CMIO_FCC('u', 'i', 'd', ' '),
    kCMIODevicePropertyModelUID = OSTREL_CMIO_FCC('m', 'u', 'i', 'd'),
    kCMIODevicePropertyTransportType = OSTREL_CMIO_FCC('t', 'r', 'a', 'n'),
    kCMIODevicePropertyStreams = OSTREL_CMIO_FCC('s', 't', 'm', '#'),
    kCMIOStreamPropertyDirection = OSTREL_CMIO_FCC('s', 'd', 'i', 'r'),
};

// Called when the queue's contents change; the platform passes the stream,
// the element (a sample buffer) and the context given with the queue.
typedef void (*CMIODeviceStreamQueueAlteredProc)(CMIOStreamID streamID, void* token, void* refCon);

Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address);
// For values of variable length, ask for the size here, allocate, then fetch the data. The list
// can change between the two calls, so take the element count from the fetch's dataUsed, not from
// this size.
OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                       UInt32 qualifierDataSize, const void* qualifierData, UInt32* dataSize);
// dataSize is the capacity of data in bytes, and dataUsed receives how many bytes were written. A
// property without a qualifier takes size 0 and null.
OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   UInt32* dataUsed, void* data);
OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data);
// Lends the stream's buffer queue with one reference for the caller.
OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                   void* queueAlteredRefCon, CMSimpleQueueRef* queue);
// The device comes first, then the stream. Pass the same pair to CMIODeviceStopStream to end what
// was started here.
OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID);
OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID);

} // extern "C"
