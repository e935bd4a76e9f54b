// How the machine's programs and the platform's system log print an
// OSStatus: as a Mac developer looks it up. A four-character code shows its
// characters, every status its number, and the constant's name where the
// stand-in declares one:
//
//   '!str' (561214578, kCMIOHardwareBadStreamError or kAudioHardwareBadStreamError)
//   -67050 (errSecCSReqFailed)
//   12345
//
// Not for the bridge: its report texts print the plain number.
#pragma once

#include <MacTypes.h>

#include <cstdint>
#include <string>

namespace ostrel::platform {

std::string statusText(OSStatus status);

// The names the stand-in declares for a status, joined with " or "; empty
// when it declares none.
std::string statusName(OSStatus status);

// A four-character code (a selector, a status) as its characters, each one
// that is not printable ASCII as '?'; whether all four are printable.
std::string fourCharacterText(std::uint32_t code);
bool isFourCharacterCode(std::uint32_t code);

} // namespace ostrel::platform
