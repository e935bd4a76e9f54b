// A trace of device events for a parent process to read: what a child
// started and released, and in which order.
#pragma once

#include <string_view>

namespace ostrel::platform {

// Appends one line naming a device event (a stream started, an output unit
// disposed ...) to the file that the OSTREL_PLATFORM_TRACE setting names, at
// once and unbuffered. Does nothing without the setting. Any thread.
void traceEvent(std::string_view event);

} // namespace ostrel::platform
