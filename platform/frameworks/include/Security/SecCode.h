// Code objects of running processes and their validation against a
// requirement. In a machine (the OSTREL_PLATFORM_ROOT setting), a process's
// code is the executable the kernel says it runs, and its identity (signing
// identifier, team, anchor of its certificate chain, whether its signature
// is intact) comes from that executable's signature. In the in-process
// world, it belongs to the simulated world.
#pragma once

#include <Security/SecBase.h>

extern "C" {

// Attribute key of SecCodeCopyGuestWithAttributes: the process identifier,
// a CFNumber.
extern const CFStringRef kSecGuestAttributePid;

CFTypeID SecCodeGetTypeID(void);

// The code of the process that `attributes` names. `host` must be null (the
// system); flags must be kSecCSDefaultFlags. errSecCSNoSuchCode when no
// process has that pid. The caller releases *guest.
OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, CFDictionaryRef attributes, SecCSFlags flags,
                                        SecCodeRef* guest);

// Checks that the code's signature is intact and, when `requirement` is not
// null, that the code satisfies it (errSecCSReqFailed otherwise). The check
// reads the process's identity as it is now, so a process that has gone
// away (or, in a machine, runs another program since) fails with
// errSecCSGuestInvalid.
OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement);

} // extern "C"
