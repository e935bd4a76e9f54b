// What the stand-in's system-extension manager reads of a request and the
// platform's class does not show: its kind and its delegate queue.
#pragma once

#include <SystemExtensions/SystemExtensions.hpp>

namespace ostrel::platform {

struct SystemExtensionRequestAccess {
    static bool isActivation(const OSSystemExtensionRequest& request) { return request.activation_; }
    static dispatch_queue_t queue(const OSSystemExtensionRequest& request) { return request.queue_; }
};

} // namespace ostrel::platform
