// The way back from a driver reference that the libASPL stand-in handed out
// to the driver serving it, for the stand-in's own interface entries. The kit
// offers no such call, so it lives here rather than in <aspl/Driver.hpp>.
#pragma once

namespace aspl {
class Driver;
}

namespace ostrel::platform {

// The driver behind `reference`, or null for a null reference, a reference
// that no aspl::Driver made, or one whose driver is gone. Any thread;
// real-time safe (reads two pointers).
aspl::Driver* driverFromReference(const void* reference);

} // namespace ostrel::platform
