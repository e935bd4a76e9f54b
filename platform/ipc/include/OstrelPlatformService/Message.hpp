// One message of the platform service's protocol: a request a process makes,
// the service's response to it (same id), or an event the service pushes.
// Any message may carry file descriptors, passed with SCM_RIGHTS.
#pragma once

#include <OstrelPlatformService/UniqueFd.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::platform::service {

enum class MessageKind { request, response, event };

struct Message {
    MessageKind kind = MessageKind::request;
    // Chosen by the requesting process, echoed by the response.
    std::uint64_t id = 0;
    // The method of a request or the name of an event.
    std::string name;
    // A response that failed carries the service's reason instead of a body.
    bool failed = false;
    std::string error;
    nlohmann::json body;
    std::vector<UniqueFd> descriptors;

    static Message request(std::uint64_t id, std::string method,
                           nlohmann::json body = nlohmann::json::object());
    static Message response(std::uint64_t id, nlohmann::json body = nlohmann::json::object());
    static Message failure(std::uint64_t id, std::string error);
    static Message event(std::string name, nlohmann::json body = nlohmann::json::object());
};

} // namespace ostrel::platform::service
