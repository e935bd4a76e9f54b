#include "OstrelActivation.hpp"

#include "ResultMessage.hpp"

#include <string>
#include <utility>

namespace ostrel::activation {
namespace {

std::mutex pendingLock;
std::shared_ptr<OstrelActivation> pending;

// Gives up the module's reference to `delegate` if it is the pending one;
// the caller keeps what it returns alive until it is done.
std::shared_ptr<OstrelActivation> endPending(const OstrelActivation* delegate) {
    std::lock_guard lock(pendingLock);
    if (pending.get() != delegate)
        return nullptr;
    return std::exchange(pending, nullptr);
}

} // namespace

PendingSlot::PendingSlot() : lock_(pendingLock) {}

bool PendingSlot::occupied() const {
    return pending != nullptr;
}

void PendingSlot::fill(std::shared_ptr<OstrelActivation> delegate) {
    pending = std::move(delegate);
}

void OstrelActivation::emit(std::string_view text, bool finished) {
    if (callback == nullptr)
        return; // the request has already finished
    const napi_threadsafe_function function = callback;
    std::shared_ptr<OstrelActivation> self;
    if (finished) {
        // The request ends before its last text is queued: the JavaScript
        // thread, which may run the callback as soon as the text is queued,
        // must find `pending` absent and accept a new request from there.
        callback = nullptr;
        self = endPending(this);
    }
    auto* message = new ResultMessage(text);
    if (napi_call_threadsafe_function(function, message, napi_tsfn_nonblocking) != napi_ok)
        delete message; // refused: this text is lost, the request still ends
    if (finished)
        napi_release_threadsafe_function(function, napi_tsfn_release);
}

OSSystemExtensionReplacementAction OstrelActivation::requestActionForReplacingExtensionWithExtension(
    const std::shared_ptr<OSSystemExtensionRequest>&, const std::shared_ptr<OSSystemExtensionProperties>&,
    const std::shared_ptr<OSSystemExtensionProperties>&) {
    return OSSystemExtensionReplacementActionReplace;
}

void OstrelActivation::requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>&) {
    emit("approval-required", false);
}

void OstrelActivation::requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>&,
                                                  OSSystemExtensionRequestResult result) {
    emit(result == OSSystemExtensionRequestCompleted ? "activated" : "restart-required", true);
}

void OstrelActivation::requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>&,
                                               const std::shared_ptr<NSError>& error) {
    emit("error:" + (error ? error->localizedDescription() : std::string()), true);
}

} // namespace ostrel::activation
