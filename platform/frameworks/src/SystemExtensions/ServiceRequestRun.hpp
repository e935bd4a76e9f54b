// A request carried out by the machine's platform service (when the process
// has the OSTREL_PLATFORM_ROOT setting): the extension is looked up in the
// process's main bundle, and the service's approval, replacement question
// and outcome reach the request's delegate on the request's queue.
#pragma once

#include <SystemExtensions/SystemExtensions.hpp>

namespace ostrel::platform {

// Any thread. Returns at once; the delegate hears the rest.
void submitToService(const std::shared_ptr<OSSystemExtensionRequest>& request);

} // namespace ostrel::platform
