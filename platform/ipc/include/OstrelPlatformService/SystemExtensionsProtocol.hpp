// System extensions on the machine: activation and deactivation requests,
// the user's approval, and what becomes of the extensions' processes.
//
// A requesting process subscribes to `requestTopic(token)` (a token of its
// choosing), then sends its request; the request is answered at once and
// what follows comes on that topic, or, for the one question, as a call to
// the requesting connection.
//
// Methods (process -> service):
//   systemExtensions.activate    ExtensionRequest (with "bundle") -> {}
//   systemExtensions.deactivate  ExtensionRequest -> {}
//   systemExtensions.list        {} -> ExtensionList
//   systemExtensions.approve     ExtensionIdentifier -> {}: the user's approval
//   systemExtensions.reset       {} -> ResetDone: every extension ended and removed
// Call (service -> the requesting connection, answered with call.answer):
//   replacing   ReplacementQuestion -> ReplacementAnswer
// Events on the request's topic:
//   needsUserApproval  {}
//   finished           RequestOutcome (code 0: completed, else the framework's error code)
// Events to subscribers of "systemExtensions":
//   extensionLaunched ExtensionLaunched, extensionEnded ExtensionEnded,
//   extensionState ExtensionState, requestFinished RequestFinished
//
// Threads: constants and pure functions, any thread.
#pragma once

#include <OstrelPlatformService/Protocol.hpp>

#include <string>

namespace ostrel::platform::service::protocol::systemExtensions {

// Throws `"identifier" must be a string`, `not a bundle identifier: "<identifier>"`
// (identifiers name folders of the root: reverse-DNS names only).
std::string bundleIdentifier(const nlohmann::json& body);

struct ExtensionRequest {
    std::string identifier;
    std::string token;
    std::string bundle; // activation only
    // Throws the texts of bundleIdentifier, then `"token" must be a string`,
    // then (with `activation`) `"bundle" must be a string`.
    static ExtensionRequest decode(const nlohmann::json& body, bool activation);
    nlohmann::json encode() const;
};

struct ActivationRequest : ExtensionRequest {
    static ActivationRequest decode(const nlohmann::json& body) {
        return {ExtensionRequest::decode(body, true)};
    }
};
struct DeactivationRequest : ExtensionRequest {
    static DeactivationRequest decode(const nlohmann::json& body) {
        return {ExtensionRequest::decode(body, false)};
    }
};

struct ExtensionIdentifier {
    std::string identifier;
    static ExtensionIdentifier decode(const nlohmann::json& body) { return {bundleIdentifier(body)}; }
    nlohmann::json encode() const { return {{"identifier", identifier}}; }
};

struct ExtensionList {
    nlohmann::json extensions = nlohmann::json::array(); // the maps `ostrelctl list` shows
    static ExtensionList decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"extensions", extensions}}; }
};

struct ResetDone {
    std::uint64_t removed = 0;
    static ResetDone decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"removed", removed}}; }
};

struct Version {
    std::string bundleVersion;
    std::string bundleShortVersion;
    static Version decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct ReplacementQuestion {
    Version existing;
    Version extension;
    static ReplacementQuestion decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct ReplacementAnswer {
    bool replace = false;
    // Throws `"replace" must be true or false`.
    static ReplacementAnswer decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"replace", replace}}; }
};

struct RequestOutcome {
    long code = 0;
    std::string description;
    // A body without a code reads as the framework's unknown error (1).
    static RequestOutcome decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"code", code}, {"description", description}}; }
};

struct ExtensionLaunched {
    std::string identifier;
    int pid = 0;
    unsigned launch = 0;
    std::int64_t delayMilliseconds = 0;
    static ExtensionLaunched decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct ExtensionEnded {
    std::string identifier;
    int pid = 0;
    int status = 0; // negative: the signal that ended it
    bool expected = false;
    static ExtensionEnded decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct ExtensionState {
    std::string identifier;
    std::string state; // as `ostrelctl list` shows it
    static ExtensionState decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"identifier", identifier}, {"state", state}}; }
};

struct RequestFinished {
    std::string identifier;
    std::string operation; // "activate" or "deactivate"
    long code = 0;
    std::string description;
    static RequestFinished decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

inline constexpr Method<ActivationRequest> activate{"systemExtensions.activate"};
inline constexpr Method<DeactivationRequest> deactivate{"systemExtensions.deactivate"};
inline constexpr Method<Empty, ExtensionList> list{"systemExtensions.list"};
inline constexpr Method<ExtensionIdentifier> approve{"systemExtensions.approve"};
inline constexpr Method<Empty, ResetDone> reset{"systemExtensions.reset"};

inline constexpr Call<ReplacementQuestion, ReplacementAnswer> askReplacement{"replacing", delegateTimeout};

inline constexpr Event<Empty> needsUserApproval{"needsUserApproval"};
inline constexpr Event<RequestOutcome> finished{"finished"};
inline constexpr Event<ExtensionLaunched> launched{"extensionLaunched"};
inline constexpr Event<ExtensionEnded> ended{"extensionEnded"};
inline constexpr Event<ExtensionState> stateChanged{"extensionState"};
inline constexpr Event<RequestFinished> requestFinished{"requestFinished"};

inline constexpr std::string_view topic = "systemExtensions";
std::string requestTopic(const std::string& token);

} // namespace ostrel::platform::service::protocol::systemExtensions
