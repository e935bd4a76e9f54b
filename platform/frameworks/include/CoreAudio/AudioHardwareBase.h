// CoreAudio's object model: addresses, classes, property selectors and
// error codes, with the platform's public values. Shared by clients of the
// audio hardware and by audio server plug-ins.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

extern "C" {

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;

// Names one value of an object: the input mute of a device, for instance, is {'mute', 'inpt', 0}.
// The three fields fill 12 bytes without padding and cross the C interface as they are, so their
// order must stay.
typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// Packs four characters into 32 bits, the first in the highest byte: 'glob' is 0x676C6F62. The
// short name stays defined after this header, and AudioHardware.h relies on it.
#define OSTREL_FCC OSTREL_FOUR_CHAR_CODE

// Apart from zero these codes are positive, because ASCII leaves the sign bit clear: '!obj' is
// 0x216F626A. A test for status < 0 catches the kAudioUnitErr_ values but misses these, so compare
// with kAudioHardwareNoError.
enum : OSStatus {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = static_cast<OSStatus>(OSTREL_FCC('s', 't', 'o', 'p')),
    kAudioHardwareUnspecifiedError = static_cast<OSStatus>(OSTREL_FCC('w', 'h', 'a', 't')),
    kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(OSTREL_FCC('w', 'h', 'o', '?')),
    kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(OSTREL_FCC('!', 's', 'i', 'z')),
    kAudioHardwareIllegalOperationError = static_cast<OSStatus>(OSTREL_FCC('n', 'o', 'p', 'e')),
    kAudioHardwareBadObjectError = static_cast<OSStatus>(OSTREL_FCC('!', 'o', 'b', 'j')),
    kAudioHardwareBadDeviceError = static_cast<OSStatus>(OSTREL_FCC('!', 'd', 'e', 'v')),
    kAudioHardwareBadStreamError = static_cast<OSStatus>(OSTREL_FCC('!', 's', 't', 'r')),
    kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(OSTREL_FCC('u', 'n', 'o', 'p')),
    kAudioHardwareNotReadyError = static_cast<OSStatus>(OSTREL_FCC('n', 'r', 'd', 'y')),
    kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(OSTREL_FCC('!', 'd', 'a', 't')),
    kAudioDevicePermissionsError = static_cast<OSStatus>(OSTREL_FCC('!', 'h', 'o', 'g')),
};

// No object has ID 0, so a lookup can return it for "not found". To a client 1 is the system
// object, while inside a plug-in the same number is kAudioObjectPlugInObject; an ID has meaning
// only on its own side.
enum : AudioObjectID {
    kAudioObjectUnknown = 0,
    kAudioObjectSystemObject = 1,
};

enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeGlobal = OSTREL_FCC('g', 'l', 'o', 'b'),
    kAudioObjectPropertyScopeInput = OSTREL_FCC('i', 'n', 'p', 't'),
    kAudioObjectPropertyScopeOutput = OSTREL_FCC('o', 'u', 't', 'p'),
    kAudioObjectPropertyScopePlayThrough = OSTREL_FCC('p', 't', 'r', 'u'),
    kAudioObjectPropertyScopeWildcard = OSTREL_FCC('*', '*', '*', '*'),
};

// Main and Master are the same number, so a switch cannot have a case for both. Element 0
// addresses the scope as a whole, and channels count from 1.
enum : AudioObjectPropertyElement {
    kAudioObjectPropertyElementMain = 0,
    kAudioObjectPropertyElementMaster = 0,
    // Elements are numbers rather than character codes, so this wildcard differs from the '****'
    // (0x2A2A2A2A) of scopes and selectors.
    kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
};

enum : AudioObjectPropertySelector {
    kAudioObjectPropertySelectorWildcard = OSTREL_FCC('*', '*', '*', '*'),
};

// An object reports its place in this hierarchy through two properties: a volume control answers
// 'vlme' for kAudioObjectPropertyClass and 'levl' for kAudioObjectPropertyBaseClass, so code that
// knows only level controls can still handle it. Mute stands under the boolean control in the same
// way.
enum : AudioClassID {
    kAudioObjectClassID = OSTREL_FCC('a', 'o', 'b', 'j'),
    kAudioSystemObjectClassID = OSTREL_FCC('a', 's', 'y', 's'),
    kAudioPlugInClassID = OSTREL_FCC('a', 'p', 'l', 'g'),
    kAudioTransportManagerClassID = OSTREL_FCC('t', 'r', 'p', 'm'),
    kAudioBoxClassID = OSTREL_FCC('a', 'b', 'o', 'x'),
    kAudioDeviceClassID = OSTREL_FCC('a', 'd', 'e', 'v'),
    kAudioClockDeviceClassID = OSTREL_FCC('a', 'c', 'l', 'k'),
    kAudioEndPointDeviceClassID = OSTREL_FCC('e', 'd', 'e', 'v'),
    kAudioStreamClassID = OSTREL_FCC('a', 's', 't', 'r'),
    kAudioControlClassID = OSTREL_FCC('a', 'c', 't', 'l'),
    kAudioLevelControlClassID = OSTREL_FCC('l', 'e', 'v', 'l'),
    kAudioVolumeControlClassID = OSTREL_FCC('v', 'l', 'm', 'e'),
    kAudioBooleanControlClassID = OSTREL_FCC('t', 'o', 'g', 'l'),
    kAudioMuteControlClassID = OSTREL_FCC('m', 'u', 't', 'e'),
};

// Properties of every object.
enum : AudioObjectPropertySelector {
    kAudioObjectPropertyBaseClass = OSTREL_FCC('b', 'c', 'l', 's'),
    kAudioObjectPropertyClass = OSTREL_FCC('c', 'l', 'a', 's'),
    kAudioObjectPropertyOwner = OSTREL_FCC('s', 't', 'd', 'v'),
    kAudioObjectPropertyName = OSTREL_FCC('l', 'n', 'a', 'm'),
    kAudioObjectPropertyModelName = OSTREL_FCC('l', 'm', 'o', 'd'),
    kAudioObjectPropertyManufacturer = OSTREL_FCC('l', 'm', 'a', 'k'),
    kAudioObjectPropertyElementName = OSTREL_FCC('l', 'c', 'h', 'n'),
    kAudioObjectPropertyElementCategoryName = OSTREL_FCC('l', 'c', 'c', 'n'),
    kAudioObjectPropertyElementNumberName = OSTREL_FCC('l', 'c', 'n', 'n'),
    kAudioObjectPropertyOwnedObjects = OSTREL_FCC('o', 'w', 'n', 'd'),
    kAudioObjectPropertyIdentify = OSTREL_FCC('i', 'd', 'e', 'n'),
    kAudioObjectPropertySerialNumber = OSTREL_FCC('s', 'n', 'u', 'm'),
    kAudioObjectPropertyFirmwareVersion = OSTREL_FCC('f', 'w', 'v', 'n'),
    kAudioObjectPropertyCreator = OSTREL_FCC('o', 'p', 'l', 'g'),
};

// Properties of the system object.
enum : AudioObjectPropertySelector {
    // The data is an array of AudioObjectIDs of four bytes each, so a size of 12 means three
    // devices.
    kAudioHardwarePropertyDevices = OSTREL_FCC('d', 'e', 'v', '#'),
    kAudioHardwarePropertyDefaultInputDevice = OSTREL_FCC('d', 'I', 'n', ' '),
    kAudioHardwarePropertyDefaultOutputDevice = OSTREL_FCC('d', 'O', 'u', 't'),
    kAudioHardwarePropertyDefaultSystemOutputDevice = OSTREL_FCC('s', 'O', 'u', 't'),
    // Takes the UID as a CFStringRef in the qualifier and yields an AudioObjectID,
    // kAudioObjectUnknown if no device matches.
    kAudioHardwarePropertyTranslateUIDToDevice = OSTREL_FCC('u', 'i', 'd', 'd'),
    kAudioHardwarePropertyPlugInList = OSTREL_FCC('p', 'l', 'g', '#'),
};

// Properties of plug-in objects.
enum : AudioObjectPropertySelector {
    kAudioPlugInPropertyBundleID = OSTREL_FCC('p', 'i', 'i', 'd'),
    // The same code as kAudioHardwarePropertyDevices, just as 'uidd' below repeats the system
    // object's. What a selector means depends on the object asked, so dispatch on the object first
    // and the selector second.
    kAudioPlugInPropertyDeviceList = OSTREL_FCC('d', 'e', 'v', '#'),
    kAudioPlugInPropertyTranslateUIDToDevice = OSTREL_FCC('u', 'i', 'd', 'd'),
    kAudioPlugInPropertyBoxList = OSTREL_FCC('b', 'o', 'x', '#'),
    kAudioPlugInPropertyTranslateUIDToBox = OSTREL_FCC('u', 'i', 'd', 'b'),
    kAudioPlugInPropertyClockDeviceList = OSTREL_FCC('c', 'l', 'k', '#'),
    kAudioPlugInPropertyTranslateUIDToClockDevice = OSTREL_FCC('u', 'i', 'd', 'c'),
    kAudioPlugInPropertyResourceBundle = OSTREL_FCC('r', 's', 'r', 'c'),
};

// Properties of devices.
enum : AudioObjectPropertySelector {
    kAudioDevicePropertyConfigurationApplication = OSTREL_FCC('c', 'a', 'p', 'p'),
    kAudioDevicePropertyDeviceUID = OSTREL_FCC('u', 'i', 'd', ' '),
    kAudioDevicePropertyModelUID = OSTREL_FCC('m', 'u', 'i', 'd'),
    kAudioDevicePropertyTransportType = OSTREL_FCC('t', 'r', 'a', 'n'),
    kAudioDevicePropertyRelatedDevices = OSTREL_FCC('a', 'k', 'i', 'n'),
    kAudioDevicePropertyClockDomain = OSTREL_FCC('c', 'l', 'k', 'd'),
    kAudioDevicePropertyDeviceIsAlive = OSTREL_FCC('l', 'i', 'v', 'n'),
    kAudioDevicePropertyDeviceIsRunning = OSTREL_FCC('g', 'o', 'i', 'n'),
    kAudioDevicePropertyDeviceCanBeDefaultDevice = OSTREL_FCC('d', 'f', 'l', 't'),
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = OSTREL_FCC('s', 'f', 'l', 't'),
    kAudioDevicePropertyLatency = OSTREL_FCC('l', 't', 'n', 'c'),
    kAudioDevicePropertyStreams = OSTREL_FCC('s', 't', 'm', '#'),
    kAudioObjectPropertyControlList = OSTREL_FCC('c', 't', 'r', 'l'),
    kAudioDevicePropertySafetyOffset = OSTREL_FCC('s', 'a', 'f', 't'),
    kAudioDevicePropertyNominalSampleRate = OSTREL_FCC('n', 's', 'r', 't'),
    kAudioDevicePropertyAvailableNominalSampleRates = OSTREL_FCC('n', 's', 'r', '#'),
    kAudioDevicePropertyIcon = OSTREL_FCC('i', 'c', 'o', 'n'),
    kAudioDevicePropertyIsHidden = OSTREL_FCC('h', 'i', 'd', 'n'),
    kAudioDevicePropertyPreferredChannelsForStereo = OSTREL_FCC('d', 'c', 'h', '2'),
    kAudioDevicePropertyPreferredChannelLayout = OSTREL_FCC('s', 'r', 'n', 'd'),
    // Frames between the zero time stamps a plug-in reports through GetZeroTimeStamp: with 16384
    // at 48000 Hz they lie about 0.34 s apart.
    kAudioDevicePropertyZeroTimeStampPeriod = OSTREL_FCC('r', 'i', 'n', 'g'),
    kAudioDevicePropertyClockAlgorithm = OSTREL_FCC('c', 'l', 'o', 'k'),
    kAudioDevicePropertyClockIsStable = OSTREL_FCC('c', 's', 't', 'b'),
    // Counted in frames, not bytes: 512 frames at 48000 Hz make a cycle of about 10.7 ms, whatever
    // the channel count.
    kAudioDevicePropertyBufferFrameSize = OSTREL_FCC('f', 's', 'i', 'z'),
    kAudioDevicePropertyStreamConfiguration = OSTREL_FCC('s', 'l', 'a', 'y'),
    // True while any process runs I/O on the device; for a client,
    // kAudioDevicePropertyDeviceIsRunning speaks of its own process alone.
    kAudioDevicePropertyDeviceIsRunningSomewhere = OSTREL_FCC('g', 'o', 'n', 'e'),
};

enum : UInt32 {
    kAudioDeviceTransportTypeUnknown = 0,
    kAudioDeviceTransportTypeBuiltIn = OSTREL_FCC('b', 'l', 't', 'n'),
    kAudioDeviceTransportTypeAggregate = OSTREL_FCC('g', 'r', 'u', 'p'),
    kAudioDeviceTransportTypeVirtual = OSTREL_FCC('v', 'i', 'r', 't'),
    kAudioDeviceTransportTypeUSB = OSTREL_FCC('u', 's', 'b', ' '),
};

enum : UInt32 {
    kAudioDeviceClockAlgorithmRaw = OSTREL_FCC('r', 'a', 'w', 'w'),
    kAudioDeviceClockAlgorithmSimpleIIR = OSTREL_FCC('i', 'i', 'r', 'f'),
    kAudioDeviceClockAlgorithm12PtMovingWindowAverage = OSTREL_FCC('m', 'a', 'v', 'g'),
};

// Properties of streams.
enum : AudioObjectPropertySelector {
    kAudioStreamPropertyIsActive = OSTREL_FCC('s', 'a', 'c', 't'),
    kAudioStreamPropertyDirection = OSTREL_FCC('s', 'd', 'i', 'r'),
    kAudioStreamPropertyTerminalType = OSTREL_FCC('t', 'e', 'r', 'm'),
    kAudioStreamPropertyStartingChannel = OSTREL_FCC('s', 'c', 'h', 'n'),
    // An alias, so one case label serves both, but the figures are separate and add up: 100 frames
    // for the device and 24 for the stream contribute 124 frames of delay.
    kAudioStreamPropertyLatency = kAudioDevicePropertyLatency,
    // The virtual format is what clients' I/O procedures exchange, the physical one what the
    // hardware side runs in.
    kAudioStreamPropertyVirtualFormat = OSTREL_FCC('s', 'f', 'm', 't'),
    kAudioStreamPropertyAvailableVirtualFormats = OSTREL_FCC('s', 'f', 'm', 'a'),
    kAudioStreamPropertyPhysicalFormat = OSTREL_FCC('p', 'f', 't', ' '),
    kAudioStreamPropertyAvailablePhysicalFormats = OSTREL_FCC('p', 'f', 't', 'a'),
};

enum : UInt32 {
    kAudioStreamTerminalTypeUnknown = 0,
    kAudioStreamTerminalTypeLine = OSTREL_FCC('l', 'i', 'n', 'e'),
    kAudioStreamTerminalTypeDigitalAudioInterface = OSTREL_FCC('s', 'p', 'd', 'f'),
    kAudioStreamTerminalTypeSpeaker = OSTREL_FCC('s', 'p', 'k', 'r'),
    kAudioStreamTerminalTypeHeadphones = OSTREL_FCC('h', 'd', 'p', 'h'),
    kAudioStreamTerminalTypeMicrophone = OSTREL_FCC('m', 'i', 'c', 'r'),
};

// Properties of controls.
enum : AudioObjectPropertySelector {
    // Scope and element tell which part of the owning device the control acts on, in the same
    // codes as an address: a mute for the whole input gives 'inpt' and 0.
    kAudioControlPropertyScope = OSTREL_FCC('c', 's', 'c', 'p'),
    kAudioControlPropertyElement = OSTREL_FCC('c', 'e', 'l', 'm'),
    kAudioLevelControlPropertyScalarValue = OSTREL_FCC('l', 'c', 's', 'v'),
    kAudioLevelControlPropertyDecibelValue = OSTREL_FCC('l', 'c', 'd', 'v'),
    kAudioLevelControlPropertyDecibelRange = OSTREL_FCC('l', 'c', 'd', 'r'),
    // The number to convert goes in and the result comes out through the same buffer, so fill it
    // before the get call. 'lcsd' and 'lcds' differ only in the order of their last two letters.
    kAudioLevelControlPropertyConvertScalarToDecibels = OSTREL_FCC('l', 'c', 's', 'd'),
    kAudioLevelControlPropertyConvertDecibelsToScalar = OSTREL_FCC('l', 'c', 'd', 's'),
    // A UInt32; on a mute control 1 means muted, matching kAudioDevicePropertyMute.
    kAudioBooleanControlPropertyValue = OSTREL_FCC('b', 'c', 'v', 'l'),
};

} // extern "C"
