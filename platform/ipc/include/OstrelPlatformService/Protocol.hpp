// The vocabulary of the machine's protocol: how a module declares its
// messages once, for both peers. Each message is a constant naming it, typed
// with its bodies; each body is a struct with `encode()` and a static
// `decode(json)` that throws std::invalid_argument with the text the sender
// hears. The modules' declarations are in CameraProtocol.hpp,
// AudioProtocol.hpp, SurfaceProtocol.hpp, SystemExtensionsProtocol.hpp and
// ServiceProtocol.hpp.
//
// Threads: constants and pure functions, any thread.
#pragma once

#include <OstrelPlatformService/Message.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform::service::protocol {

// A body that carries nothing (any body is accepted and ignored).
struct Empty {
    static Empty decode(const nlohmann::json&) { return {}; }
    nlohmann::json encode() const { return nlohmann::json::object(); }
};

// {"devices": [...]}: what a registry of the machine lists, its records as
// they are (a missing list reads as none).
struct DeviceList {
    nlohmann::json devices = nlohmann::json::array();
    static DeviceList decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"devices", devices}}; }
};

// A request a process makes of the service, answered with a `Reply` (or a
// failure with the service's reason). A request with id 0 is a notice whose
// sender waits for nothing.
template <class RequestBody, class ReplyBody = Empty> struct Method {
    using Request = RequestBody;
    using Reply = ReplyBody;
    std::string_view name;
    // For code that speaks the protocol untyped (tests that send what a
    // peer must not).
    operator std::string() const { return std::string(name); }
};

// An event the service pushes, to the subscribers of a topic or to one process.
template <class Body> struct Event {
    using Payload = Body;
    std::string_view name;
    operator std::string() const { return std::string(name); }
};

// A question the service asks one process and waits for: an event whose
// body carries "call" (a number), answered by the process with a
// `common::answerCall` request (ServiceProtocol.hpp). The one rule for
// waiting: a call that is not answered by its `timeout` fails with
// `callTimedOut`, as one whose process's connection ends fails with
// `callConnectionEnded`; either way the service goes on as if the process
// had refused.
template <class QuestionBody, class AnswerBody> struct Call {
    using Question = QuestionBody;
    using Answer = AnswerBody;
    std::string_view name;
    std::chrono::milliseconds timeout;
    operator std::string() const { return std::string(name); }
};

// How long a process's framework code has to answer a call: it answers from
// its own threads, never waiting on its user.
inline constexpr std::chrono::milliseconds callTimeout{5000};
// How long a question that the process hands to its user's code (a
// delegate) may wait for it.
inline constexpr std::chrono::milliseconds delegateTimeout{60000};

// Why a call has no answer.
inline constexpr std::string_view callTimedOut = "the process did not answer in time";
inline constexpr std::string_view callConnectionEnded = "the process's connection ended";

// The message of an event, its body encoded.
template <class Body> Message eventMessage(const Event<Body>& event, const Body& body) {
    return Message::event(std::string(event.name), body.encode());
}
// The event of a call, before the service numbers it.
template <class Question, class Answer>
Message callMessage(const Call<Question, Answer>& call, const Question& question) {
    return Message::event(std::string(call.name), question.encode());
}

// The body's members, read as the receivers expect them. Each throws
// std::invalid_argument with the text named beside it.
namespace field {
// `"<key>" must be text` when absent or not text.
std::string text(const nlohmann::json& body, const char* key);
// A text member of a published record (a device); "" when absent or null
// and not required. Throws `a published <noun> needs "<key>"`, `"<key>"
// must be text`.
std::string recordText(const nlohmann::json& record, const char* key, bool required, const std::string& noun);
// `"<key>" must be a string`: the same check, as the system-extension
// requests word it.
std::string string(const nlohmann::json& body, const char* key);
// `"<key>" must be an object ID`: an unsigned number of 32 bits.
std::uint32_t objectID(const nlohmann::json& body, const char* key);
// `"<key>" must be true or false`.
bool boolean(const nlohmann::json& body, const char* key);
// The member when the body is a map that has it, else `otherwise`; a member
// of another type throws nlohmann's type_error, as `json::value` does.
template <class T> T optional(const nlohmann::json& body, const char* key, T otherwise) {
    return body.is_object() ? body.value(key, std::move(otherwise)) : std::move(otherwise);
}
} // namespace field

} // namespace ostrel::platform::service::protocol
