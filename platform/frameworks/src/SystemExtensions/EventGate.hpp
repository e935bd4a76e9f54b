// A gate in front of the simulated manager, for tests that need a request's
// events to arrive only after something else has happened (its requesting
// thread ended, for instance). Set by the platform setting
// OSTREL_PLATFORM_SYSTEM_EXTENSIONS_GATE=<path> (see platform/README.md).
#pragma once

namespace ostrel::platform {

// Manager's queue only. Returns at once without the setting or once the gate
// has opened; until then it blocks the manager's queue, so no request plays
// any event and requests submitted meanwhile keep their order behind it.
void passEventGate();

} // namespace ostrel::platform
