// The process's one connection to its machine's service, for the platform's
// framework libraries: opened on first use from the OSTREL_PLATFORM_ROOT
// setting, opened again on a later call after the service went away (a
// restarted service serves the same root).
//
// A call made while no service runs fails at once with `notRunning` (the
// framework maps it to its own failure status) and writes one system-log
// line naming the root; the next line comes only after a connection has
// succeeded again, so a client retrying in a loop does not flood the log.
//
// Threads: any thread.
#pragma once

#include <OstrelPlatformService/ServiceConnection.hpp>

#include <memory>

namespace ostrel::platform::service {

// A request to the machine's service over the shared connection. Without
// a machine it fails with `notRunning`.
ServiceReply machineRequest(const std::string& method, nlohmann::json body = nlohmann::json::object(),
                            std::span<const UniqueFd> descriptors = {},
                            std::chrono::milliseconds timeout = ServiceConnection::defaultRequestTimeout);

// A notice over the shared connection (see ServiceConnection::post).
bool machinePost(const std::string& method, nlohmann::json body = nlohmann::json::object(),
                 std::span<const UniqueFd> descriptors = {});

// Routes the service's events named `event` on the shared connection to
// `handler`, on the connection's event thread, for every connection the
// process opens from now on. `closed` runs when such a connection ends.
// Register before the first request whose events matter.
void routeMachineEvent(const std::string& event, std::function<void(Message&)> handler);
void onMachineConnectionClosed(std::function<void()> closed);

// The shared connection itself (to set its event handler), or null with
// the status of the failed attempt.
std::shared_ptr<ServiceConnection> machineConnection(ServiceStatus& status, std::string& error);

} // namespace ostrel::platform::service
