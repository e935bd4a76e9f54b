// The process's one connection to its machine's service, for the platform's
// framework libraries: opened on first use from the OSTREL_PLATFORM_ROOT
// setting, opened again on a later call after the service went away (a
// restarted service serves the same root).
//
// A process that listens (it routes events or calls, subscribed to topics,
// or publishes something) does not wait for its next call: once its
// connection ends, a thread of the platform watches the root for the
// service's socket (inotify on the root's folder, retrying a socket that
// does not accept yet after 10 ms, doubling up to 1 s) and opens the
// connection again as soon as a service accepts. Every connection opened
// after the first subscribes again to the topics subscribed through
// machineSubscribe, keeps the routes of events and calls, and then runs the
// hooks of onMachineConnectionReopened, with which a process publishes what
// it had published to the service that went away.
//
// A call made while no service runs fails at once with `notRunning` (the
// framework maps it to its own failure status) and writes one system-log
// line naming the root; the next line comes only after a connection has
// succeeded again, so a client retrying in a loop does not flood the log.
//
// Threads: any thread.
#pragma once

#include <OstrelPlatformService/ServiceConnection.hpp>

#include <concepts>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::platform::service {

// A request to the machine's service over the shared connection. Without
// a machine it fails with `notRunning`.
ServiceReply machineRequest(const std::string& method, nlohmann::json body = nlohmann::json::object(),
                            std::span<const UniqueFd> descriptors = {},
                            std::chrono::milliseconds timeout = ServiceConnection::defaultRequestTimeout);

// A notice over the shared connection (see ServiceConnection::post).
bool machinePost(const std::string& method, nlohmann::json body = nlohmann::json::object(),
                 std::span<const UniqueFd> descriptors = {});

// The same for a method of the protocol, its body encoded.
template <class Request, class Reply, std::same_as<Request> Body>
ServiceReply machineRequest(const protocol::Method<Request, Reply>& method, const Body& body,
                            std::span<const UniqueFd> descriptors = {},
                            std::chrono::milliseconds timeout = ServiceConnection::defaultRequestTimeout) {
    return machineRequest(std::string(method.name), body.encode(), descriptors, timeout);
}
template <class Request, class Reply, std::same_as<Request> Body>
bool machinePost(const protocol::Method<Request, Reply>& method, const Body& body,
                 std::span<const UniqueFd> descriptors = {}) {
    return machinePost(std::string(method.name), body.encode(), descriptors);
}

// Answers a call the service made to this process (the event `call`):
// with a body, or refused with a reason. False when it could not be sent.
bool answerMachineCall(const Message& call, nlohmann::json body, std::span<const UniqueFd> descriptors = {});
bool refuseMachineCall(const Message& call, std::string error);

// Routes the service's events named `event` on the shared connection to
// `handler`, on the connection's event thread, for every connection the
// process opens from now on. `closed` runs when such a connection ends.
// Register before the first request whose events matter.
void routeMachineEvent(const std::string& event, std::function<void(Message&)> handler);
template <class Body>
void routeMachineEvent(const protocol::Event<Body>& event, std::function<void(Message&)> handler) {
    routeMachineEvent(std::string(event.name), std::move(handler));
}
// Calls the service makes come as events of their name.
template <class Question, class Answer>
void routeMachineCall(const protocol::Call<Question, Answer>& call, std::function<void(Message&)> handler) {
    routeMachineEvent(std::string(call.name), std::move(handler));
}
void onMachineConnectionClosed(std::function<void()> closed);

// Subscribes the shared connection to `topics` (events.subscribe) and keeps
// them, so every later connection subscribes to them again before it serves
// a call. False when the service could not be reached now (the topics are
// still kept for the next connection).
bool machineSubscribe(const std::vector<std::string>& topics);

// Runs `reopened` after each connection opened after the first (and after
// its subscriptions were renewed), on a thread of the platform that holds
// nothing of the caller's: the service is a new one, which knows nothing
// this process told the one before. It may make requests.
void onMachineConnectionReopened(std::function<void()> reopened);

// The shared connection itself (to set its event handler), or null with
// the status of the failed attempt.
std::shared_ptr<ServiceConnection> machineConnection(ServiceStatus& status, std::string& error);

} // namespace ostrel::platform::service
