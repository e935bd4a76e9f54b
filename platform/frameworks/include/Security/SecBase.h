// Security's base types and the code-signing result codes.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

// The struct stays incomplete here, so callers can hold and pass the handle but not look inside
// it.
typedef struct __SecCode* SecCodeRef;
typedef struct __SecRequirement* SecRequirementRef;

typedef UInt32 SecCSFlags;
// The fixed underlying type lets the constant pass as a flags argument without a cast.
enum : SecCSFlags {
    kSecCSDefaultFlags = 0,
};

// Fixed to OSStatus, so results compare directly with these negative values. The numbering has
// gaps (-67064 is absent, for one), so a name cannot be found by offset from the first code.
enum : OSStatus {
    errSecSuccess = 0,
    errSecCSUnimplemented = -67072,
    errSecCSInvalidObjectRef = -67071,
    errSecCSInvalidFlags = -67070,
    errSecCSObjectRequired = -67069,
    errSecCSStaticCodeNotFound = -67068,
    errSecCSUnsupportedGuestAttributes = -67067,
    errSecCSInvalidAttributeValues = -67066,
    errSecCSNoSuchCode = -67065,
    errSecCSGuestInvalid = -67063,
    errSecCSUnsigned = -67062,
    errSecCSSignatureFailed = -67061,
    errSecCSSignatureNotVerifiable = -67060,
    errSecCSSignatureUnsupported = -67059,
    errSecCSResourcesNotSealed = -67057,
    errSecCSResourcesNotFound = -67056,
    errSecCSBadResource = -67054,
    errSecCSReqInvalid = -67052,
    errSecCSReqUnsupported = -67051,
    errSecCSReqFailed = -67050,
    errSecCSInternalError = -67048,
    errSecCSSignatureInvalid = -67045,
    errSecCSInfoPlistFailed = -67030,
};

} // extern "C"
