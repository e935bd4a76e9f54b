// The one call the addon's core makes into the SystemExtensions framework,
// which each skin defines over its framework: `macos/` in Objective-C++ over
// the real one, `linux/` over the stand-in's C++ twin.
#pragma once

#include <dispatch/dispatch.h>

#include <memory>

namespace ostrel::activation {

class OstrelActivation;

// On `queue` only. Makes the activation request (or, with `activation`
// false, the deactivation request) for the extension `identifier`, whose
// delegate calls arrive on `queue`; gives it a delegate object that forwards
// each event to `request` and that `request` keeps (keepDelegate); submits
// it to the shared manager.
void submitSystemExtensionRequest(const std::shared_ptr<OstrelActivation>& request, bool activation,
                                  const char* identifier, dispatch_queue_t queue);

} // namespace ostrel::activation
