// A stand-in for the part of Node-API the addon uses, so the addon can be
// tested with the sanitizers and with failures Node never shows on demand.
// The thread that calls `call` and `runUntilIdle` plays the JavaScript thread;
// threadsafe functions may be called and released from any thread, as in
// Node. Delivery follows Node: queued calls are delivered in order, also
// after the last release; a function is finalized (its finalizer called) once
// released and empty; at teardown, as when a worker ends, every function is
// finalized and freed, and what is still queued goes to the
// call-into-JavaScript handler without an environment. Each host is one
// JavaScript environment: two hosts play Node's main thread and a worker.
#pragma once

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::activation::testing {

struct Thrown {
    bool typeError = false; // else a plain Error
    std::string message;
    bool hasCode = false;
};

class FakeNodeHost {
public:
    FakeNodeHost();
    ~FakeNodeHost();

    napi_env env() { return env_; }

    // JavaScript values, alive as long as the host.
    napi_value string(const std::string& text);
    napi_value number(double value);
    napi_value object();
    napi_value function(std::function<void(const std::string& argument)> body);
    napi_value property(napi_value object, const std::string& name);

    struct Result {
        napi_value value = nullptr; // null: the native function returned no value
        std::optional<Thrown> thrown;
    };
    // Calls a function made by the module, as JavaScript would.
    Result call(napi_value function, const std::vector<napi_value>& arguments);

    // The event loop: delivers queued calls until no threadsafe function is
    // left (false after `timeout`).
    bool runUntilIdle(std::chrono::seconds timeout = std::chrono::seconds(10));
    // Delivers queued calls until `done` holds after a delivery (false after
    // `timeout`, or when no function is left first).
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(10));
    // Waits, without delivering, until every function has been released
    // with `count` calls still queued.
    bool waitForRelease(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10));
    // Ends the environment as Node does at exit or when a worker ends. The
    // host is not used afterwards.
    void teardown();
    std::size_t liveFunctions();

    // Faults.
    std::atomic<bool> failCreate{false};
    std::atomic<bool> refuseCalls{false};

    // Holds. The next creation of a threadsafe function waits inside the call
    // until the test lets it go.
    void holdNextCreate();
    bool waitUntilCreateHeld(std::chrono::seconds timeout = std::chrono::seconds(10));
    void letCreateGo();
    // While on, a queued call returns to its caller only once the JavaScript
    // thread has delivered it (the callback has returned), or the function or
    // the host has ended: the latest a real caller can be, as seen from
    // JavaScript.
    std::atomic<bool> holdCallsUntilDelivered{false};

    // Node-API entry points (the extern "C" functions forward here).
    napi_status createThreadsafeFunction(napi_value function, size_t initialThreadCount, void* finalizeData,
                                         napi_finalize finalize, void* context,
                                         napi_threadsafe_function_call_js callJs,
                                         napi_threadsafe_function* result);
    napi_status callThreadsafeFunction(napi_threadsafe_function function, void* data);
    napi_status releaseThreadsafeFunction(napi_threadsafe_function function,
                                          napi_threadsafe_function_release_mode mode);
    void throwError(bool typeError, const char* code, const char* message);
    napi_value adopt(std::unique_ptr<napi_value__> value);

private:
    napi_env env_;
    std::vector<std::unique_ptr<napi_value__>> values_;
    std::optional<Thrown> pending_;

    void waitUntilDelivered(std::unique_lock<std::mutex>& lock, napi_threadsafe_function function,
                            std::uint64_t number);
    bool deliverOne(std::unique_lock<std::mutex>& lock);
    void finalize(std::unique_ptr<napi_threadsafe_function__> function);

    std::mutex mutex_; // guards the threadsafe functions and the holds
    std::condition_variable changed_;
    std::vector<std::unique_ptr<napi_threadsafe_function__>> functions_;
    bool tornDown_ = false;
    enum class CreateHold { none, armed, held, released } createHold_ = CreateHold::none;
};

} // namespace ostrel::activation::testing

// The fake's value and function types.
struct napi_value__ {
    napi_valuetype type = napi_undefined;
    std::string text;
    double number = 0;
    std::function<void(const std::string&)> body; // a JavaScript function
    napi_callback native = nullptr;               // a native function
    std::map<std::string, napi_value> properties;
};

struct napi_env__ {
    ostrel::activation::testing::FakeNodeHost* host;
};

struct napi_threadsafe_function__ {
    ostrel::activation::testing::FakeNodeHost* host = nullptr;
    napi_value function = nullptr;
    napi_threadsafe_function_call_js callJs = nullptr;
    void* context = nullptr;
    napi_finalize finalize = nullptr;
    void* finalizeData = nullptr;
    std::size_t threads = 0;
    bool closing = false;
    bool aborted = false;
    std::vector<void*> queue;
    std::uint64_t queued = 0;    // calls queued so far
    std::uint64_t delivered = 0; // of those, delivered
};
