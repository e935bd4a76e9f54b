// The delegate of one system-extension request: turns the system's events
// into result texts for the JavaScript callback of that request.
//
// Threads: the delegate methods and emit run on the main dispatch queue.
// `callback` is written on the JavaScript thread before the request is
// submitted to the main queue (which orders that write before every read),
// and read and cleared on the main queue only.
//
// `pending` (the module's owning reference to the outstanding request's
// delegate) is read and set on the JavaScript thread and cleared on the main
// queue. On this platform the main queue of a Node.js host is served by a
// thread of its own, so `pending` is guarded by a lock (PendingSlot).
#pragma once

#include <SystemExtensions/SystemExtensions.hpp>
#include <node_api.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace ostrel::activation {

class OstrelActivation final : public OSSystemExtensionRequestDelegate {
public:
    // Leads to the JavaScript callback of this request; absent (null) once
    // the request has finished. Plain assignment, no ownership counting: the
    // delegate is the function's one holder and releases it once.
    napi_threadsafe_function callback = nullptr;

    // Sends one text to JavaScript; with finished true it also ends the request.
    void emit(std::string_view text, bool finished);

    OSSystemExtensionReplacementAction requestActionForReplacingExtensionWithExtension(
        const std::shared_ptr<OSSystemExtensionRequest>& request,
        const std::shared_ptr<OSSystemExtensionProperties>& existing,
        const std::shared_ptr<OSSystemExtensionProperties>& extension) override;
    void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>& request) override;
    void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                    OSSystemExtensionRequestResult result) override;
    void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                 const std::shared_ptr<NSError>& error) override;
};

// Access to `pending` for request, on a JavaScript thread, holding its lock
// while the object lives.
class PendingSlot {
public:
    PendingSlot();
    bool occupied() const;
    void fill(std::shared_ptr<OstrelActivation> delegate);

private:
    std::lock_guard<std::mutex> lock_;
};

} // namespace ostrel::activation
