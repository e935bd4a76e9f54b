/*
 * Turns an OSStatus into text for a reader: the number, the names of the constants that have that
 * value, and its four characters when all of its bytes are printable. statusText puts the parts
 * together, with names from statusName, which searches a table built at compile time, and
 * characters from fourCharacterText. The character test decides the layout, since the frameworks
 * use both plain numbers and packed characters as codes. Nothing here changes shared state, and a
 * status missing from the table still gives its number.
 */
#include <OstrelPlatform/StatusText.hpp>

#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/MacErrors.h>
#include <Security/Security.h>

#include <array>
#include <cstdint>

namespace ostrel::platform {
namespace {

// Pairs a value with the spelling of its constant. The name points to a string literal made by the
// macro below, so it needs no owner.
struct NamedStatus {
    OSStatus status;
    const char* name;
};

// Written from the constants themselves, so a value can never drift from
// its header. Where two frameworks share a code, both names are given: the
// reader knows which framework the call belonged to.
#define OSTREL_NAMED(constant)                                                                               \
    NamedStatus {                                                                                            \
        static_cast<OSStatus>(constant), #constant                                                           \
    }
// The array's size is deduced, so an entry can be added without changing a count. The order of
// entries matters only for codes with several names, which statusName lists in this order: -50
// gives "kAudio_ParamError or paramErr".
constexpr std::array knownStatuses{
    // CoreMediaIO's hardware API.
    OSTREL_NAMED(kCMIOHardwareNotStoppedError),
    OSTREL_NAMED(kCMIOHardwareNotRunningError),
    OSTREL_NAMED(kCMIOHardwareUnspecifiedError),
    OSTREL_NAMED(kCMIOHardwareUnknownPropertyError),
    OSTREL_NAMED(kCMIOHardwareBadPropertySizeError),
    OSTREL_NAMED(kCMIOHardwareIllegalOperationError),
    OSTREL_NAMED(kCMIOHardwareBadObjectError),
    OSTREL_NAMED(kCMIOHardwareBadDeviceError),
    OSTREL_NAMED(kCMIOHardwareBadStreamError),
    OSTREL_NAMED(kCMIOHardwareUnsupportedOperationError),
    OSTREL_NAMED(kCMIOHardwareSuspendedBySystemError),
    OSTREL_NAMED(kCMIODeviceUnsupportedFormatError),
    OSTREL_NAMED(kCMIODevicePermissionsError),
    // CoreAudio.
    OSTREL_NAMED(kAudioHardwareNotReadyError),
    OSTREL_NAMED(kAudioHardwareNotRunningError),
    OSTREL_NAMED(kAudioHardwareUnspecifiedError),
    OSTREL_NAMED(kAudioHardwareUnknownPropertyError),
    OSTREL_NAMED(kAudioHardwareBadPropertySizeError),
    OSTREL_NAMED(kAudioHardwareIllegalOperationError),
    OSTREL_NAMED(kAudioHardwareBadObjectError),
    OSTREL_NAMED(kAudioHardwareBadDeviceError),
    OSTREL_NAMED(kAudioHardwareBadStreamError),
    OSTREL_NAMED(kAudioHardwareUnsupportedOperationError),
    OSTREL_NAMED(kAudioDeviceUnsupportedFormatError),
    OSTREL_NAMED(kAudioDevicePermissionsError),
    OSTREL_NAMED(kAudio_UnimplementedError),
    OSTREL_NAMED(kAudio_FileNotFoundError),
    OSTREL_NAMED(kAudio_FilePermissionError),
    OSTREL_NAMED(kAudio_TooManyFilesOpenError),
    OSTREL_NAMED(kAudio_BadFilePathError),
    OSTREL_NAMED(kAudio_ParamError),
    OSTREL_NAMED(kAudio_MemFullError),
    // The general codes the platform declares apart.
    OSTREL_NAMED(unimpErr),
    OSTREL_NAMED(paramErr),
    OSTREL_NAMED(memFullErr),
    // AudioToolbox's output unit.
    OSTREL_NAMED(kAudioUnitErr_InvalidProperty),
    OSTREL_NAMED(kAudioUnitErr_InvalidParameter),
    OSTREL_NAMED(kAudioUnitErr_InvalidElement),
    OSTREL_NAMED(kAudioUnitErr_NoConnection),
    OSTREL_NAMED(kAudioUnitErr_FailedInitialization),
    OSTREL_NAMED(kAudioUnitErr_TooManyFramesToProcess),
    OSTREL_NAMED(kAudioUnitErr_FormatNotSupported),
    OSTREL_NAMED(kAudioUnitErr_Uninitialized),
    OSTREL_NAMED(kAudioUnitErr_InvalidScope),
    OSTREL_NAMED(kAudioUnitErr_PropertyNotWritable),
    OSTREL_NAMED(kAudioUnitErr_CannotDoInCurrentContext),
    OSTREL_NAMED(kAudioUnitErr_InvalidPropertyValue),
    OSTREL_NAMED(kAudioUnitErr_Initialized),
    // CoreVideo.
    OSTREL_NAMED(kCVReturnError),
    OSTREL_NAMED(kCVReturnInvalidArgument),
    OSTREL_NAMED(kCVReturnAllocationFailed),
    OSTREL_NAMED(kCVReturnUnsupported),
    OSTREL_NAMED(kCVReturnInvalidPixelFormat),
    OSTREL_NAMED(kCVReturnInvalidSize),
    OSTREL_NAMED(kCVReturnInvalidPixelBufferAttributes),
    OSTREL_NAMED(kCVReturnInvalidPoolAttributes),
    OSTREL_NAMED(kCVReturnPoolAllocationFailed),
    // CoreMedia.
    OSTREL_NAMED(kCMFormatDescriptionError_InvalidParameter),
    OSTREL_NAMED(kCMFormatDescriptionError_AllocationFailed),
    OSTREL_NAMED(kCMFormatDescriptionError_ValueNotAvailable),
    OSTREL_NAMED(kCMSampleBufferError_AllocationFailed),
    OSTREL_NAMED(kCMSampleBufferError_RequiredParameterMissing),
    OSTREL_NAMED(kCMSampleBufferError_InvalidMediaFormat),
    OSTREL_NAMED(kCMSimpleQueueError_AllocationFailed),
    OSTREL_NAMED(kCMSimpleQueueError_RequiredParameterMissing),
    OSTREL_NAMED(kCMSimpleQueueError_ParameterOutOfRange),
    OSTREL_NAMED(kCMSimpleQueueError_QueueIsFull),
    // Security's code signing.
    OSTREL_NAMED(errSecCSUnimplemented),
    OSTREL_NAMED(errSecCSInvalidObjectRef),
    OSTREL_NAMED(errSecCSInvalidFlags),
    OSTREL_NAMED(errSecCSObjectRequired),
    OSTREL_NAMED(errSecCSStaticCodeNotFound),
    OSTREL_NAMED(errSecCSUnsupportedGuestAttributes),
    OSTREL_NAMED(errSecCSInvalidAttributeValues),
    OSTREL_NAMED(errSecCSNoSuchCode),
    OSTREL_NAMED(errSecCSGuestInvalid),
    OSTREL_NAMED(errSecCSUnsigned),
    OSTREL_NAMED(errSecCSSignatureFailed),
    OSTREL_NAMED(errSecCSSignatureNotVerifiable),
    OSTREL_NAMED(errSecCSSignatureUnsupported),
    OSTREL_NAMED(errSecCSResourcesNotSealed),
    OSTREL_NAMED(errSecCSResourcesNotFound),
    OSTREL_NAMED(errSecCSBadResource),
    OSTREL_NAMED(errSecCSReqInvalid),
    OSTREL_NAMED(errSecCSReqUnsupported),
    OSTREL_NAMED(errSecCSReqFailed),
    OSTREL_NAMED(errSecCSInternalError),
    OSTREL_NAMED(errSecCSSignatureInvalid),
    OSTREL_NAMED(errSecCSInfoPlistFailed),
};
#undef OSTREL_NAMED

// The range runs from space to tilde. Bytes from 0x80 up fail whether char is signed or not: they
// are either negative, so below 0x20, or above 0x7e.
bool printable(char character) {
    return character >= 0x20 && character <= 0x7e;
}

} // namespace

std::string statusName(OSStatus status) {
    std::string names;
    // The search does not stop at the first match, because several frameworks may use the same
    // value. The result is empty when no entry matches.
    for (const NamedStatus& known : knownStatuses) {
        if (known.status != status)
            continue;
        if (!names.empty())
            names += " or ";
        names += known.name;
    }
    return names;
}

std::string fourCharacterText(std::uint32_t code) {
    std::string text;
    // Takes the highest byte first, so 0x73746F70 reads "stop". The shift must be a signed type:
    // after 0 it becomes -8, which ends the loop.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char character = static_cast<char>((code >> shift) & 0xff);
        // A byte that cannot be printed becomes a question mark, so the text has four characters
        // for any code.
        text += printable(character) ? character : '?';
    }
    return text;
}

// One unprintable byte is enough to refuse the code. Small numbers fail on their zero high bytes,
// and negative statuses on a first byte of 0x80 or more.
bool isFourCharacterCode(std::uint32_t code) {
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!printable(static_cast<char>((code >> shift) & 0xff)))
            return false;
    return true;
}

std::string statusText(OSStatus status) {
    // Made unsigned so that the shifts work on the plain bit pattern: -50 becomes 0xFFFFFFCE.
    const auto code = static_cast<std::uint32_t>(status);
    const std::string name = statusName(status);
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on the
    // temporaries of one long concatenation.
    std::string text;
    // With four printable bytes the characters come first, as in 'stop' (1937010544,
    // kCMIOHardwareNotRunningError or kAudioHardwareNotRunningError). No question mark stands in
    // for a byte here, because the test has already passed.
    if (isFourCharacterCode(code)) {
        text.append("'").append(fourCharacterText(code)).append("' (").append(std::to_string(status));
        // Without a known name the brackets hold the number alone: 0x61626364 gives 'abcd'
        // (1633837924).
        if (!name.empty())
            text.append(", ").append(name);
        return text.append(")");
    }
    // Other codes lead with the signed number, as callers know it, so -50 gives -50
    // (kAudio_ParamError or paramErr). A code with no name is just its number, without empty
    // brackets.
    text.append(std::to_string(status));
    if (!name.empty())
        text.append(" (").append(name).append(")");
    return text;
}

} // namespace ostrel::platform
