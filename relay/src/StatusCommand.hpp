// The "status" command: are both Ostrel devices installed? Opens, starts and
// holds nothing.
#pragma once

#include "Report.hpp"

namespace ostrel::relay {

// Writes one status result and returns the exit code, 0. Main thread only.
int statusCommand(const Reporter& writeReport);

} // namespace ostrel::relay
