// The Node-API module: registration and `request`, and `deliver`, which
// hands each result text to the JavaScript callback.
#include "OstrelActivation.hpp"
#include "PendingRequest.hpp"
#include "ResultMessage.hpp"
#include "SystemExtensionRequest.hpp"

#include <Ostrel/DispatchWork.hpp>
#include <Ostrel/Shared.hpp>
#include <dispatch/dispatch.h>

#include <memory>
#include <optional>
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

struct Arguments {
    bool activation = true; // false: deactivation
    napi_value callback = nullptr;
};

// Exactly two arguments, the second a function.
bool readArguments(napi_env env, napi_callback_info info, napi_value (&argv)[2]) {
    size_t argc = 2;
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc != 2)
        return false;
    napi_valuetype type = napi_undefined;
    return napi_typeof(env, argv[1], &type) == napi_ok && type == napi_function;
}

// "activate" (true) or "deactivate" (false).
std::optional<bool> readOperation(napi_env env, napi_value value) {
    // 16 bytes: at most 15 of text and a terminator; a longer string is cut
    // and never matches.
    char buffer[16];
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length) != napi_ok)
        return std::nullopt;
    // Compared with the length read, so a string with a NUL after the word does not pass.
    const std::string_view operation(buffer, length);
    if (operation != "activate" && operation != "deactivate")
        return std::nullopt;
    return operation == "activate";
}

// JavaScript thread: the argument checks in their order; each failure throws.
std::optional<Arguments> parse(napi_env env, napi_callback_info info) {
    napi_value argv[2] = {nullptr, nullptr};
    if (!readArguments(env, info, argv)) {
        napi_throw_type_error(env, nullptr, expectedArguments);
        return std::nullopt;
    }
    const auto activation = readOperation(env, argv[0]);
    if (!activation) {
        napi_throw_type_error(env, nullptr, invalidOperation);
        return std::nullopt;
    }
    return Arguments{*activation, argv[1]};
}

// JavaScript thread: a delegate with its threadsafe function, or null.
std::shared_ptr<OstrelActivation> create(napi_env env, napi_value callback) {
    auto delegate = std::make_shared<OstrelActivation>();
    const napi_status status = delegate->open(env, callback, deliver);
    if (status == napi_ok)
        return delegate;
    // Nothing was submitted and the callback will never be called: the
    // caller must know, or it would wait for ever.
    if (status != napi_pending_exception)
        napi_throw_error(env, nullptr, cannotStart);
    return nullptr;
}

// JavaScript thread. Checked again under the lock: another JavaScript thread
// (a worker) may have started a request while the function was made.
bool claim(napi_env env, const std::shared_ptr<OstrelActivation>& delegate) {
    if (pending().claim(delegate))
        return true;
    delegate->abandon();
    napi_throw_error(env, nullptr, alreadyPending);
    return false;
}

// JavaScript thread: the request for the camera extension is made and
// submitted on the main queue, where its delegate hears the system too.
void submit(std::shared_ptr<OstrelActivation> delegate, bool activation) {
    dispatchAsync(dispatch_get_main_queue(), [delegate = std::move(delegate), activation] {
        submitSystemExtensionRequest(delegate, activation, ostrel::cameraExtensionIdentifier,
                                     dispatch_get_main_queue());
    });
}

// JavaScript thread: request(operation, callback).
napi_value request(napi_env env, napi_callback_info info) {
    const auto arguments = parse(env, info);
    if (!arguments)
        return nullptr;
    if (pending().occupied()) {
        napi_throw_error(env, nullptr, alreadyPending);
        return nullptr;
    }
    auto delegate = create(env, arguments->callback);
    if (delegate == nullptr || !claim(env, delegate))
        return nullptr;
    submit(std::move(delegate), arguments->activation);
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
