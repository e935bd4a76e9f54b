#include "OstrelActivation.hpp"

#include "PendingRequest.hpp"
#include "ResultMessage.hpp"

#include <string>
#include <utility>

namespace ostrel::activation {
namespace {

// A text the runtime refuses is freed at once and lost.
void queue(napi_threadsafe_function function, std::string_view text) {
    auto* message = new ResultMessage(text);
    if (napi_call_threadsafe_function(function, message, napi_tsfn_nonblocking) != napi_ok)
        delete message;
}

} // namespace

napi_status OstrelActivation::open(napi_env env, napi_value function,
                                   napi_threadsafe_function_call_js deliver) {
    napi_value resourceName = nullptr;
    napi_create_string_utf8(env, "OstrelCameraActivation", NAPI_AUTO_LENGTH, &resourceName);
    auto keepAlive = std::make_unique<std::shared_ptr<OstrelActivation>>(shared_from_this());
    napi_threadsafe_function created = nullptr;
    const napi_status status = napi_create_threadsafe_function(
        env, function, nullptr, resourceName, 0, 1, keepAlive.get(), finalize, nullptr, deliver, &created);
    if (status != napi_ok)
        return status;   // a function never made is never finalized: the data stays ours
    keepAlive.release(); // the finalizer's now
    std::lock_guard lock(mutex_);
    callback = created;
    return napi_ok;
}

void OstrelActivation::abandon() {
    std::lock_guard lock(mutex_);
    if (callback != nullptr)
        napi_release_threadsafe_function(std::exchange(callback, nullptr), napi_tsfn_abort);
}

void OstrelActivation::emit(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (callback != nullptr)
        queue(callback, text);
}

void OstrelActivation::keepDelegate(std::shared_ptr<void> delegate) {
    std::lock_guard lock(mutex_);
    if (callback != nullptr) // a request whose environment ended keeps nothing
        delegate_ = std::move(delegate);
}

void OstrelActivation::emitLast(std::string_view text) {
    std::shared_ptr<void> delegate;             // dropped after the lock, the delegate's caller holds it
    std::shared_ptr<OstrelActivation> released; // dropped after the lock
    std::lock_guard lock(mutex_);
    if (callback == nullptr)
        return; // the request has already finished, or its JavaScript environment has ended
    delegate = std::move(delegate_);
    const napi_threadsafe_function function = std::exchange(callback, nullptr);
    // The request ends before its last text is queued: the JavaScript
    // thread, which may run the callback as soon as the text is queued, must
    // find `pending` absent and accept a new request from there.
    released = pending().release(this);
    queue(function, text);
    napi_release_threadsafe_function(function, napi_tsfn_release);
}

// Runs after every normal release too; then `pending` is already absent or
// belongs to a newer request, and is left alone.
void OstrelActivation::finalize(napi_env, void* data, void*) {
    const std::unique_ptr<std::shared_ptr<OstrelActivation>> keepAlive(
        static_cast<std::shared_ptr<OstrelActivation>*>(data));
    (*keepAlive)->forget();
}

void OstrelActivation::forget() {
    std::shared_ptr<void> delegate;             // dropped after the lock
    std::shared_ptr<OstrelActivation> released; // dropped after the lock
    std::lock_guard lock(mutex_);
    callback = nullptr;
    delegate = std::move(delegate_);
    released = pending().release(this);
}

// An installed version of the extension is always replaced by the one being activated.
bool OstrelActivation::requestActionForReplacingExtension() {
    return true;
}

void OstrelActivation::requestNeedsUserApproval() {
    emit("approval-required");
}

// A deactivation that completed says "activated" too: the delegate does not
// know which operation it serves.
void OstrelActivation::requestDidFinishWithResult(bool completed) {
    emitLast(completed ? "activated" : "restart-required");
}

void OstrelActivation::requestDidFailWithError(std::string_view description) {
    emitLast("error:" + std::string(description));
}

} // namespace ostrel::activation
