// The service's own methods and events, which every process may use.
//
//   ping           process -> service  {} -> the service and the caller as the kernel says
//   echo           process -> service  {events?} -> the body and descriptors back, after
//                                      `events` numbered `echoed` events to subscribers of "echo"
//   events.subscribe process -> service {topics} -> {}
//   call.answer    process -> service  {call, body | failed, error} -> {}: a process's answer
//                                      to a call the service made to it (Protocol.hpp)
//   log            service -> subscribers of "log": {line}, each line of the system log
//
// Threads: constants and pure functions, any thread.
#pragma once

#include <OstrelPlatformService/Protocol.hpp>

#include <string>
#include <vector>

namespace ostrel::platform::service::protocol::common {

struct Subscription {
    std::vector<std::string> topics;
    // Throws `"topics" must be a list of names`; members that are not text are skipped.
    static Subscription decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct CallAnswer {
    std::uint64_t call = 0;
    bool failed = false;
    std::string error;
    nlohmann::json body = nlohmann::json::object();
    // Throws `an answer names its "call"`.
    static CallAnswer decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct EchoRequest {
    std::uint64_t events = 0; // capped at 10,000 by the service
    nlohmann::json body;      // the whole body, sent back as it came
    static EchoRequest decode(const nlohmann::json& body);
    nlohmann::json encode() const { return body; }
};

struct Echoed {
    std::uint64_t sequence = 0;
    static Echoed decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"sequence", sequence}}; }
};

struct LogLine {
    std::string line;
    static LogLine decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"line", line}}; }
};

// What ping answers; kept as the map it is, for it is read by people.
struct PingReply {
    nlohmann::json body;
    static PingReply decode(const nlohmann::json& body) { return {body}; }
    nlohmann::json encode() const { return body; }
};

inline constexpr Method<Empty, PingReply> ping{"ping"};
inline constexpr Method<EchoRequest, EchoRequest> echo{"echo"};
inline constexpr Method<Subscription> subscribe{"events.subscribe"};
inline constexpr Method<CallAnswer> answerCall{"call.answer"};
inline constexpr Event<Echoed> echoed{"echo"};
inline constexpr Event<LogLine> logLine{"log"};

// Topics.
inline constexpr std::string_view echoTopic = "echo";
inline constexpr std::string_view logTopic = "log";

} // namespace ostrel::platform::service::protocol::common
