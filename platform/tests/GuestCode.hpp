// The code of a running process, found by its pid as a sink stream finds a
// client's: for the code-signing tests and the programs they start.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <sys/types.h>

namespace ostrel::platform::testsupport {

// The caller releases the code; null, with the status, when there is none.
inline SecCodeRef copyGuestCode(pid_t pid, OSStatus& status) {
    std::int32_t value = pid;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {number};
    CFDictionaryRef attributes =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    CFRelease(number);
    SecCodeRef code = nullptr;
    status = SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &code);
    CFRelease(attributes);
    return code;
}

} // namespace ostrel::platform::testsupport
