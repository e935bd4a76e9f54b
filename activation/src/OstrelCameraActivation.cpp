// The Node-API module: registration and `request`, and `deliver`, which
// hands each result text to the JavaScript callback.
#include "OstrelActivation.hpp"
#include "ResultMessage.hpp"

#include <Ostrel/Shared.hpp>
#include <dispatch/dispatch.h>

#include <memory>
#include <string_view>

namespace ostrel::activation {
namespace {

constexpr char expectedArguments[] = "Expected operation and callback";
constexpr char invalidOperation[] = "Invalid camera operation";
constexpr char alreadyPending[] = "Camera approval is already pending";
constexpr char cannotStart[] = "Camera activation could not be started";

// JavaScript thread. Takes the message over; frees it also when the runtime
// calls without an environment or callback while tearing the function down.
void deliver(napi_env env, napi_value callback, void*, void* data) {
    const std::unique_ptr<ResultMessage> message(static_cast<ResultMessage*>(data));
    if (env == nullptr || callback == nullptr)
        return;
    napi_value text = nullptr;
    napi_create_string_utf8(env, message->text.data(), message->text.size(), &text);
    napi_value receiver = nullptr;
    napi_get_undefined(env, &receiver);
    napi_call_function(env, receiver, callback, 1, &text, nullptr);
}

// Main queue: the request for the camera extension, with the delegate that
// `request` made for it.
void submit(std::shared_ptr<OstrelActivation> delegate, bool activation) {
    const dispatch_queue_t main = dispatch_get_main_queue();
    auto systemRequest =
        activation
            ? OSSystemExtensionRequest::activationRequestForExtension(ostrel::cameraExtensionIdentifier, main)
            : OSSystemExtensionRequest::deactivationRequestForExtension(ostrel::cameraExtensionIdentifier,
                                                                        main);
    systemRequest->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager()->submitRequest(systemRequest);
}

// JavaScript thread: request(operation, callback).
napi_value request(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc != 2) {
        napi_throw_type_error(env, nullptr, expectedArguments);
        return nullptr;
    }
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, argv[1], &type) != napi_ok || type != napi_function) {
        napi_throw_type_error(env, nullptr, expectedArguments);
        return nullptr;
    }
    // 16 bytes: at most 15 of text and a terminator; a longer string is cut
    // and never matches.
    char buffer[16];
    size_t length = 0;
    if (napi_get_value_string_utf8(env, argv[0], buffer, sizeof buffer, &length) != napi_ok) {
        napi_throw_type_error(env, nullptr, invalidOperation);
        return nullptr;
    }
    // Compared with the length read, so a string with a NUL after the word does not pass.
    const std::string_view operation(buffer, length);
    if (operation != "activate" && operation != "deactivate") {
        napi_throw_type_error(env, nullptr, invalidOperation);
        return nullptr;
    }
    const bool activation = operation == "activate";

    if (PendingSlot().occupied()) {
        napi_throw_error(env, nullptr, alreadyPending);
        return nullptr;
    }
    auto delegate = std::make_shared<OstrelActivation>();
    napi_value resourceName = nullptr;
    napi_create_string_utf8(env, "OstrelCameraActivation", NAPI_AUTO_LENGTH, &resourceName);
    napi_threadsafe_function function = nullptr;
    const napi_status created = napi_create_threadsafe_function(
        env, argv[1], nullptr, resourceName, 0, 1, nullptr, nullptr, nullptr, deliver, &function);
    if (created != napi_ok) {
        // Nothing was submitted and the callback will never be called: the
        // caller must know, or it would wait for ever.
        if (created != napi_pending_exception)
            napi_throw_error(env, nullptr, cannotStart);
        return nullptr;
    }
    delegate->callback = function;
    {
        // Checked again: another JavaScript thread (a worker) may have
        // started a request while the function was made.
        PendingSlot slot;
        if (slot.occupied()) {
            napi_release_threadsafe_function(function, napi_tsfn_abort);
            napi_throw_error(env, nullptr, alreadyPending);
            return nullptr;
        }
        slot.fill(delegate);
    }
    dispatch_async(dispatch_get_main_queue(), [delegate, activation] { submit(delegate, activation); });
    return nullptr;
}

} // namespace
} // namespace ostrel::activation

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
    return 8;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    napi_value function = nullptr;
    napi_create_function(env, "request", NAPI_AUTO_LENGTH, ostrel::activation::request, nullptr, &function);
    napi_set_named_property(env, exports, "request", function);
    return exports;
}

} // extern "C"
