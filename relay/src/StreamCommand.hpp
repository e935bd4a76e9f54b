// The "stream" command: starts both devices, reports ready, then feeds every
// media packet from the input into them and acknowledges it, until the
// input ends or something fails.
#pragma once

#include "Report.hpp"

namespace ostrel::relay {

// Reads packets from `inputDescriptor` (standard input in the bridge).
// Returns the exit code: 0 at the end of input, 1 after an error report,
// which is always the last line and is written only once every device has
// been stopped and released. Main thread only.
int streamCommand(int inputDescriptor, const Reporter& writeReport);

} // namespace ostrel::relay
