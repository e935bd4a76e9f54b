// Turns a failed platform call into the bridge's one error form.
#pragma once

#include <MacTypes.h>

namespace ostrel::relay {

// Returns when `status` is 0; otherwise throws std::runtime_error with the
// message "<step> (<status>)", the status as a signed decimal number.
void check(OSStatus status, const char* step);

} // namespace ostrel::relay
