/*
 * Hands out one connection to the machine's platform service, shared by the whole process. A
 * request first gets that connection, which is opened on first use and again once it has closed,
 * and then sends through it. One mutex guards the shared state while a connection is checked or
 * opened, so simultaneous callers end up with the same one.
 */
#include <OstrelPlatformService/MachineConnection.hpp>

#include <OstrelPlatform/SystemLog.hpp>

#include <mutex>

namespace ostrel::platform::service {
namespace {

struct Shared {
    std::mutex mutex;
    std::shared_ptr<ServiceConnection> connection;
    bool failureLogged = false;
};

Shared& shared() {
    // Never destroyed: framework calls may still come from static destructors.
    static Shared* instance = new Shared;
    return *instance;
}

} // namespace

bool machineServiceConfigured() {
    return machineRootFromSetting().has_value();
}

std::shared_ptr<ServiceConnection> machineConnection(ServiceStatus& status, std::string& error) {
    const auto root = machineRootFromSetting();
    if (!root) {
        status = ServiceStatus::notRunning;
        error = "OSTREL_PLATFORM_ROOT is not set";
        return nullptr;
    }
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    // A connection that has closed since the last call counts as none and is replaced below.
    if (state.connection && state.connection->isOpen()) {
        status = ServiceStatus::ok;
        return state.connection;
    }
    state.connection.reset();
    std::unique_ptr<ServiceConnection> opened = ServiceConnection::open(*root, status, error);
    if (!opened) {
        // Logged once per outage: fail, fail, success, fail writes two lines.
        if (!state.failureLogged) {
            state.failureLogged = true;
            writeSystemLog("platform", "cannot reach the platform service of the machine at " +
                                           root->folder.string() + ": " + error);
        }
        return nullptr;
    }
    state.failureLogged = false;
    state.connection = std::move(opened);
    return state.connection;
}

ServiceReply machineRequest(const std::string& method, nlohmann::json body,
                            std::span<const UniqueFd> descriptors, std::chrono::milliseconds timeout) {
    ServiceReply reply;
    auto connection = machineConnection(reply.status, reply.error);
    if (!connection)
        return reply;
    // The mutex is already released here, so a slow request does not block other callers.
    return connection->request(method, std::move(body), descriptors, timeout);
}

} // namespace ostrel::platform::service
