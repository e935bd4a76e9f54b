// The AudioServerPlugIn driver interface: the table of functions through which
// the audio server drives a plug-in (reference counting, initialisation,
// property access, clients, I/O start and stop, the device clock and the I/O
// operations of each cycle), and the host interface the server gives back.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFUUID.h>

#include <sys/types.h>

extern "C" {

typedef CFTypeRef CFPropertyListRef;

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the plug-in type the audio server asks factories for.
#define kAudioServerPlugInTypeUUID                                                                           \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85,      \
                                   0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface.
#define kAudioServerPlugInDriverInterfaceUUID                                                                \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00,      \
                                   0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

// The plug-in object's ID inside every plug-in.
enum : AudioObjectID {
    kAudioObjectPlugInObject = 1,
};

typedef struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

// Times of one I/O cycle, in the device's sample time and the host clock:
// when the cycle runs, the time its input was captured and the time its
// output will be heard; then the host clock's ticks per frame of the
// server's main clock and of the device's own.
typedef struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mCurrentTime;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    union {
        Float64 mMasterHostTicksPerFrame;
        Float64 mMainHostTicksPerFrame;
    };
    Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;
static_assert(sizeof(AudioTimeStamp) == 64 && sizeof(AudioServerPlugInIOCycleInfo) == 224);

// The steps of an I/O cycle that a device may take part in.
enum : UInt32 {
    kAudioServerPlugInIOOperationThread = OSTREL_FOUR_CHAR_CODE('t', 'h', 'r', 'd'),
    kAudioServerPlugInIOOperationCycle = OSTREL_FOUR_CHAR_CODE('c', 'y', 'c', 'l'),
    kAudioServerPlugInIOOperationReadInput = OSTREL_FOUR_CHAR_CODE('r', 'e', 'a', 'd'),
    kAudioServerPlugInIOOperationConvertInput = OSTREL_FOUR_CHAR_CODE('c', 'i', 'n', 'p'),
    kAudioServerPlugInIOOperationProcessInput = OSTREL_FOUR_CHAR_CODE('p', 'i', 'n', 'p'),
    kAudioServerPlugInIOOperationProcessOutput = OSTREL_FOUR_CHAR_CODE('p', 'o', 'u', 't'),
    kAudioServerPlugInIOOperationMixOutput = OSTREL_FOUR_CHAR_CODE('m', 'i', 'x', 'o'),
    kAudioServerPlugInIOOperationProcessMix = OSTREL_FOUR_CHAR_CODE('p', 'm', 'i', 'x'),
    kAudioServerPlugInIOOperationConvertMix = OSTREL_FOUR_CHAR_CODE('c', 'm', 'i', 'x'),
    kAudioServerPlugInIOOperationWriteMix = OSTREL_FOUR_CHAR_CODE('r', 'i', 't', 'e'),
};

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

// What the audio server offers the plug-in. Every entry may be called from
// any of the plug-in's threads except a real-time one.
struct AudioServerPlugInHostInterface {
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                  UInt32 numberAddresses, const AudioObjectPropertyAddress* addresses);
    // The stored value is returned retained; the caller releases it.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
    // Asks the server to call PerformDeviceConfigurationChange with the same
    // action and info once it has stopped the device's I/O.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceObjectID,
                                                 UInt64 changeAction, void* changeInfo);
};

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

struct AudioServerPlugInDriverInterface {
    IUNKNOWN_C_GUTS;

    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID deviceObjectID, UInt64 changeAction,
                                                 void* changeInfo);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID deviceObjectID, UInt64 changeAction,
                                               void* changeInfo);

    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                   pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                   Boolean* outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                    pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize);
    // CF-type values are returned retained; the caller releases them.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                                UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                                const void* inData);

    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime,
                                 UInt64* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                  UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                  Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* ioCycleInfo);
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                              UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                               UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

} // extern "C"
