// What the delegate of one system-extension request does: turns the
// system's events into result texts for the JavaScript callback of that
// request. A skin's delegate object, which the system calls, forwards each
// event here; this object keeps that delegate alive while the request runs,
// because the request holds its delegate only weakly.
//
// Threads: open and abandon run on the JavaScript thread that made the
// request; keepDelegate, the event methods, emit and emitLast on the main
// dispatch queue; the threadsafe function's finalizer on that JavaScript thread when
// the function has been released and emptied, or when its JavaScript
// environment ends first (a worker that is terminated or exits). One lock
// guards `callback`: emit and emitLast hold it from reading the function
// through the call and the release, and the finalizer takes it to forget the
// function, so an event that comes after the finalizer finds nothing and is
// dropped instead of calling a function that Node has freed.
#pragma once

#include <node_api.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace ostrel::activation {

class OstrelActivation final : public std::enable_shared_from_this<OstrelActivation> {
public:
    // Makes the threadsafe function that leads to `function`, with `deliver`
    // as its call into JavaScript. Its finalizer's data is a reference to
    // this delegate, so the delegate outlives every call the function may
    // make into it. Returns the status of the creation.
    napi_status open(napi_env env, napi_value function, napi_threadsafe_function_call_js deliver);
    // Gives the function back at once, for a request that was never submitted.
    void abandon();

    // Sends one text to JavaScript; the request goes on.
    void emit(std::string_view text);
    // Sends the request's last text and ends the request.
    void emitLast(std::string_view text);

    // The skin's delegate object of this request, kept until the request
    // ends (its last text, or its JavaScript environment ending first).
    void keepDelegate(std::shared_ptr<void> delegate);

    // The system's events, as the delegate hears them.
    // request:actionForReplacingExtension:withExtension: true to replace the
    // installed version, false to cancel.
    bool requestActionForReplacingExtension();
    void requestNeedsUserApproval();
    // request:didFinishWithResult:, `completed` unless the request will
    // complete only after a restart.
    void requestDidFinishWithResult(bool completed);
    // request:didFailWithError:, with the error's localized description.
    void requestDidFailWithError(std::string_view description);

private:
    static void finalize(napi_env env, void* data, void* hint);
    void forget();

    std::mutex mutex_;
    // Leads to the JavaScript callback of this request; absent (null) once the
    // request has finished or its JavaScript environment has ended. The
    // delegate is the function's one holder and releases it once.
    napi_threadsafe_function callback = nullptr; // guarded by mutex_
    std::shared_ptr<void> delegate_;             // guarded by mutex_
};

} // namespace ostrel::activation
