/*
 * Plays the JavaScript engine and its event loop in memory. The C functions at the end stand in
 * for Node-API and, where they need shared state, reach the host through the environment or the
 * threadsafe function. Data given to a threadsafe function passes through its queue to deliverOne,
 * which runs on the thread inside runUntil. One mutex guards the functions and holds, and one
 * condition variable announces their changes; the lock is dropped around handlers and finalizers
 * so that they can call back into the host. Values and the pending error have no lock and belong
 * to the JavaScript thread.
 */
#include "FakeNodeHost.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

// Lives on the stack of `call`, so a native function may read its arguments only until it returns.
struct napi_callback_info__ {
    std::vector<napi_value> arguments;
};

namespace ostrel::activation::testing {

FakeNodeHost::FakeNodeHost() : env_(new napi_env__{this}) {}

// Teardown comes first because finalizers receive env_. After an explicit teardown this second one
// finds no functions left to finalize.
FakeNodeHost::~FakeNodeHost() {
    teardown();
    delete env_;
}

// The vector may move its owning pointers as it grows, but the values themselves stay put, so the
// raw pointers handed out last as long as the host.
napi_value FakeNodeHost::adopt(std::unique_ptr<napi_value__> value) {
    values_.push_back(std::move(value));
    return values_.back().get();
}

napi_value FakeNodeHost::string(const std::string& text) {
    auto value = std::make_unique<napi_value__>();
    value->type = napi_string;
    value->text = text;
    return adopt(std::move(value));
}

napi_value FakeNodeHost::number(double number) {
    auto value = std::make_unique<napi_value__>();
    value->type = napi_number;
    value->number = number;
    return adopt(std::move(value));
}

napi_value FakeNodeHost::object() {
    auto value = std::make_unique<napi_value__>();
    value->type = napi_object;
    return adopt(std::move(value));
}

napi_value FakeNodeHost::function(std::function<void(const std::string&)> body) {
    auto value = std::make_unique<napi_value__>();
    value->type = napi_function;
    value->body = std::move(body);
    return adopt(std::move(value));
}

// A missing name gives a null pointer, not a value of type undefined.
napi_value FakeNodeHost::property(napi_value object, const std::string& name) {
    auto found = object->properties.find(name);
    return found == object->properties.end() ? nullptr : found->second;
}

// Needs a function made by napi_create_function: only those have `native` set, while those from
// `function` carry a `body` for napi_call_function.
FakeNodeHost::Result FakeNodeHost::call(napi_value function, const std::vector<napi_value>& arguments) {
    napi_callback_info__ info{arguments};
    Result result;
    result.value = function->native(env_, &info);
    // Taking the error out also clears it, so it cannot show up in the result of the next call.
    result.thrown = std::exchange(pending_, std::nullopt);
    return result;
}

// The first error wins until `call` collects it. Recording it does not interrupt the native
// function, which runs on to its own return.
void FakeNodeHost::throwError(bool typeError, const char* code, const char* message) {
    if (!pending_)
        pending_ = Thrown{typeError, message, code != nullptr};
}

napi_status FakeNodeHost::createThreadsafeFunction(napi_value function, size_t initialThreadCount,
                                                   void* finalizeData, napi_finalize finalize, void* context,
                                                   napi_threadsafe_function_call_js callJs,
                                                   napi_threadsafe_function* result) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex, so the test can see the held state and release it. Resetting to
    // none makes the hold serve one creation only. The fault check comes afterwards, so a failure
    // switched on during the hold still applies to this creation.
    if (createHold_ == CreateHold::armed) {
        createHold_ = CreateHold::held;
        changed_.notify_all();
        changed_.wait(lock, [this] { return createHold_ == CreateHold::released; });
        createHold_ = CreateHold::none;
    }
    if (failCreate)
        return napi_generic_failure;
    if (function == nullptr || initialThreadCount == 0)
        return napi_invalid_arg;
    auto created = std::make_unique<napi_threadsafe_function__>();
    created->host = this;
    created->function = function;
    created->callJs = callJs;
    created->context = context;
    created->finalize = finalize;
    created->finalizeData = finalizeData;
    created->threads = initialThreadCount;
    *result = created.get();
    // Moving the owner into the list leaves the object where it is, so the pointer already stored
    // in `result` stays valid until the function is finalized.
    functions_.push_back(std::move(created));
    return napi_ok;
}

void FakeNodeHost::holdNextCreate() {
    std::lock_guard lock(mutex_);
    createHold_ = CreateHold::armed;
}

bool FakeNodeHost::waitUntilCreateHeld(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return createHold_ == CreateHold::held; });
}

// If no creation has reached the hold yet, this replaces the armed state and the next creation
// passes without stopping.
void FakeNodeHost::letCreateGo() {
    std::lock_guard lock(mutex_);
    createHold_ = CreateHold::released;
    changed_.notify_all();
}

napi_status FakeNodeHost::callThreadsafeFunction(napi_threadsafe_function function, void* data) {
    std::unique_lock lock(mutex_);
    // A refused call leaves `data` out of the queue, so no handler will receive it and it remains
    // the caller's to free.
    if (refuseCalls || function->closing)
        return napi_closing;
    function->queue.push_back(data);
    // The call's place in the function's lifetime count: the third call gets 3 and, when held,
    // waits until `delivered` reaches 3. A held call must come from another thread than the one
    // delivering, since only that one advances the count.
    const std::uint64_t number = ++function->queued;
    changed_.notify_all();
    if (holdCallsUntilDelivered)
        waitUntilDelivered(lock, function, number);
    return napi_ok;
}

// The function may be finalized meanwhile (the host torn down, or an abort
// emptied its queue): it is then looked at by identity only.
void FakeNodeHost::waitUntilDelivered(std::unique_lock<std::mutex>& lock, napi_threadsafe_function function,
                                      std::uint64_t number) {
    changed_.wait(lock, [&] {
        if (tornDown_)
            return true;
        const bool alive = std::any_of(functions_.begin(), functions_.end(),
                                       [&](const auto& live) { return live.get() == function; });
        return !alive || function->delivered >= number;
    });
}

napi_status FakeNodeHost::releaseThreadsafeFunction(napi_threadsafe_function function,
                                                    napi_threadsafe_function_release_mode mode) {
    std::lock_guard lock(mutex_);
    if (function->threads == 0)
        return napi_invalid_arg;
    // The last release closes the function, but an abort closes it whatever the count: with two
    // threads, a plain release leaves it open, an abort closes it with one thread still counted.
    if (--function->threads == 0 || mode == napi_tsfn_abort)
        function->closing = true;
    function->aborted = function->aborted || mode == napi_tsfn_abort;
    changed_.notify_all();
    return napi_ok;
}

// One step of the event loop: delivers the first queued call, or finalizes
// the first released function once its queue is empty (an aborted one at
// once); false when there was nothing to do.
bool FakeNodeHost::deliverOne(std::unique_lock<std::mutex>& lock) {
    for (auto it = functions_.begin(); it != functions_.end(); ++it) {
        napi_threadsafe_function function = it->get();
        if (!function->queue.empty() && !function->aborted) {
            void* data = function->queue.front();
            function->queue.erase(function->queue.begin());
            // The handler may queue, release or create functions, which all take the mutex.
            // Creation can reallocate the list, so `it` is not used after this point; `function`
            // still points to the same object.
            lock.unlock();
            function->callJs(env_, function->function, function->context, data);
            lock.lock();
            ++function->delivered; // only this thread finalizes functions
            changed_.notify_all();
            return true;
        }
        if (function->closing) {
            // Taken off the list under the lock, so that waiting callers no longer find it alive
            // and never look into it while it is being freed.
            std::unique_ptr<napi_threadsafe_function__> finished = std::move(*it);
            functions_.erase(it);
            lock.unlock();
            finalize(std::move(finished));
            lock.lock();
            changed_.notify_all();
            return true;
        }
    }
    return false;
}

// As Node: the finalizer first, then what is still queued goes to the handler
// without an environment, then the function is freed.
void FakeNodeHost::finalize(std::unique_ptr<napi_threadsafe_function__> function) {
    if (function->finalize != nullptr)
        function->finalize(env_, function->finalizeData, function->context);
    // These calls were never delivered; the null environment tells the handler to dispose of the
    // data without running JavaScript.
    for (void* data : function->queue)
        function->callJs(nullptr, nullptr, function->context, data);
}

// `done` is evaluated with the mutex held, so it must not call host methods that lock, such as
// liveFunctions. It is checked before the first step too, so a condition that already holds
// delivers nothing.
bool FakeNodeHost::runUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (!done()) {
        if (functions_.empty())
            return false;
        // The deadline counts only when a step found nothing to do; as long as there is work,
        // delivery goes on.
        if (!deliverOne(lock) && changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return false;
    }
    return true;
}

bool FakeNodeHost::runUntilIdle(std::chrono::seconds timeout) {
    return runUntil([this] { return functions_.empty(); }, timeout);
}

bool FakeNodeHost::waitForRelease(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // Sums the calls still waiting in all functions; delivered ones no longer count. With no
    // functions at all, a count of 0 succeeds at once and a higher one waits.
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t queued = 0;
        bool released = true;
        for (const auto& function : functions_) {
            queued += function->queue.size();
            released = released && function->closing;
        }
        return released && queued >= count;
    });
}

void FakeNodeHost::teardown() {
    std::vector<std::unique_ptr<napi_threadsafe_function__>> finished;
    {
        std::lock_guard lock(mutex_);
        tornDown_ = true;
        // Emptying the list under the lock wakes held callers for good, while the finalizers run
        // after it is released and may lock again.
        finished = std::move(functions_);
        functions_.clear();
        changed_.notify_all();
    }
    for (auto& function : finished)
        finalize(std::move(function));
}

std::size_t FakeNodeHost::liveFunctions() {
    std::lock_guard lock(mutex_);
    return functions_.size();
}

} // namespace ostrel::activation::testing

using ostrel::activation::testing::FakeNodeHost;

extern "C" {

// `argc` is the capacity of `argv` on entry and the number of arguments passed on return. With
// room for two and one argument, argv[1] becomes null and argc 1; with three arguments, two are
// copied and argc becomes 3.
napi_status napi_get_cb_info(napi_env, napi_callback_info info, size_t* argc, napi_value* argv,
                             napi_value* thisArg, void** data) {
    if (argc != nullptr) {
        for (std::size_t i = 0; i < *argc; ++i)
            argv[i] = i < info->arguments.size() ? info->arguments[i] : nullptr;
        *argc = info->arguments.size();
    }
    if (thisArg != nullptr)
        *thisArg = nullptr;
    if (data != nullptr)
        *data = nullptr;
    return napi_ok;
}

napi_status napi_typeof(napi_env, napi_value value, napi_valuetype* result) {
    if (value == nullptr)
        return napi_invalid_arg;
    *result = value->type;
    return napi_ok;
}

// Copies at most size - 1 bytes and adds the terminator: "abcdef" with size 4 gives "abc" and a
// result of 3.
napi_status napi_get_value_string_utf8(napi_env, napi_value value, char* buffer, size_t size,
                                       size_t* result) {
    if (value == nullptr || value->type != napi_string)
        return napi_string_expected;
    const std::size_t copied = std::min(value->text.size(), size - 1);
    std::memcpy(buffer, value->text.data(), copied);
    buffer[copied] = '\0';
    if (result != nullptr)
        *result = copied;
    return napi_ok;
}

napi_status napi_throw_type_error(napi_env env, const char* code, const char* message) {
    env->host->throwError(true, code, message);
    return napi_ok;
}

napi_status napi_throw_error(napi_env env, const char* code, const char* message) {
    env->host->throwError(false, code, message);
    return napi_ok;
}

napi_status napi_create_string_utf8(napi_env env, const char* text, size_t length, napi_value* result) {
    *result = env->host->string(length == NAPI_AUTO_LENGTH ? std::string(text) : std::string(text, length));
    return napi_ok;
}

// The resource, its name and the queue limit are ignored: the queue has no bound, so a call is
// never turned away for being full.
napi_status napi_create_threadsafe_function(napi_env env, napi_value func, napi_value, napi_value, size_t,
                                            size_t initialThreadCount, void* finalizeData,
                                            napi_finalize finalize, void* context,
                                            napi_threadsafe_function_call_js callJs,
                                            napi_threadsafe_function* result) {
    return env->host->createThreadsafeFunction(func, initialThreadCount, finalizeData, finalize, context,
                                               callJs, result);
}

napi_status napi_call_threadsafe_function(napi_threadsafe_function function, void* data,
                                          napi_threadsafe_function_call_mode) {
    return function->host->callThreadsafeFunction(function, data);
}

napi_status napi_release_threadsafe_function(napi_threadsafe_function function,
                                             napi_threadsafe_function_release_mode mode) {
    return function->host->releaseThreadsafeFunction(function, mode);
}

// Relies on a new value's type starting as undefined. Each call makes another value, so compare by
// type, not by pointer.
napi_status napi_get_undefined(napi_env env, napi_value* result) {
    auto value = std::make_unique<napi_value__>();
    *result = env->host->adopt(std::move(value));
    return napi_ok;
}

// Runs the body at once on the calling thread. It sees only the first argument's text, so a number
// arrives as an empty string, and the result is null.
napi_status napi_call_function(napi_env, napi_value, napi_value function, size_t argc, const napi_value* argv,
                               napi_value* result) {
    if (function == nullptr || function->type != napi_function)
        return napi_function_expected;
    function->body(argc > 0 && argv[0] != nullptr ? argv[0]->text : std::string());
    if (result != nullptr)
        *result = nullptr;
    return napi_ok;
}

// The name must end in a zero, since its length is ignored. The data pointer is dropped too, which
// is why napi_get_cb_info reports null for it.
napi_status napi_create_function(napi_env env, const char* name, size_t, napi_callback callback, void*,
                                 napi_value* result) {
    auto value = std::make_unique<napi_value__>();
    value->type = napi_function;
    value->text = name;
    value->native = callback;
    *result = env->host->adopt(std::move(value));
    return napi_ok;
}

// Stores the pointer, replacing an earlier property of that name; the value's own host still owns
// it.
napi_status napi_set_named_property(napi_env, napi_value object, const char* name, napi_value value) {
    object->properties[name] = value;
    return napi_ok;
}

} // extern "C"
