#include <OstrelPlatformService/MachineConnection.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace ostrel::platform::service {
namespace {

struct Shared {
    std::mutex mutex;
    std::shared_ptr<ServiceConnection> connection;
    bool failureLogged = false;
};

// The event routes, apart from the connection's lock: a handler may make
// requests, which may open the connection again.
struct Routes {
    std::mutex mutex;
    std::map<std::string, std::function<void(Message&)>> handlers;
    std::vector<std::function<void()>> closed;
};

Routes& routes() {
    static Routes* instance = new Routes;
    return *instance;
}

void routeEvent(Message& event) {
    std::function<void(Message&)> handler;
    {
        auto& r = routes();
        std::lock_guard lock(r.mutex);
        if (auto found = r.handlers.find(event.name); found != r.handlers.end())
            handler = found->second;
    }
    if (handler)
        handler(event);
}

void connectionClosed() {
    std::vector<std::function<void()>> handlers;
    {
        auto& r = routes();
        std::lock_guard lock(r.mutex);
        handlers = r.closed;
    }
    for (auto& handler : handlers)
        handler();
}

Shared& shared() {
    // Never destroyed: framework calls may still come from static destructors.
    static Shared* instance = new Shared;
    return *instance;
}

} // namespace

std::shared_ptr<ServiceConnection> machineConnection(ServiceStatus& status, std::string& error) {
    const auto folder = machineRootFolder();
    if (!folder) {
        status = ServiceStatus::notRunning;
        error = "OSTREL_PLATFORM_ROOT is not set";
        return nullptr;
    }
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    if (state.connection && state.connection->isOpen()) {
        status = ServiceStatus::ok;
        return state.connection;
    }
    if (state.connection) {
        // Kept, not destroyed: its event thread may be the caller, and a
        // restarted service is rare enough that the few bytes do not matter.
        static auto* retired = new std::vector<std::shared_ptr<ServiceConnection>>;
        retired->push_back(std::move(state.connection));
    }
    std::unique_ptr<ServiceConnection> opened = ServiceConnection::open(MachineRoot{*folder}, status, error);
    if (!opened) {
        if (!state.failureLogged) {
            state.failureLogged = true;
            writeSystemLog("platform", "cannot reach the platform service of the machine at " +
                                           folder->string() + ": " + error);
        }
        return nullptr;
    }
    state.failureLogged = false;
    // Every connection routes its events from the start, so no event sent
    // in answer to its first request is lost.
    opened->setEventHandler([](Message event) { routeEvent(event); }, [] { connectionClosed(); });
    state.connection = std::move(opened);
    return state.connection;
}

ServiceReply machineRequest(const std::string& method, nlohmann::json body,
                            std::span<const UniqueFd> descriptors, std::chrono::milliseconds timeout) {
    ServiceReply reply;
    auto connection = machineConnection(reply.status, reply.error);
    if (!connection)
        return reply;
    return connection->request(method, std::move(body), descriptors, timeout);
}

bool machinePost(const std::string& method, nlohmann::json body, std::span<const UniqueFd> descriptors) {
    ServiceStatus status;
    std::string error;
    auto connection = machineConnection(status, error);
    return connection && connection->post(method, std::move(body), descriptors);
}

bool answerMachineCall(const Message& call, nlohmann::json body, std::span<const UniqueFd> descriptors) {
    protocol::common::CallAnswer answer;
    answer.call = protocol::field::optional(call.body, "call", std::uint64_t(0));
    answer.body = std::move(body);
    return machinePost(protocol::common::answerCall, answer, descriptors);
}

bool refuseMachineCall(const Message& call, std::string error) {
    protocol::common::CallAnswer answer;
    answer.call = protocol::field::optional(call.body, "call", std::uint64_t(0));
    answer.failed = true;
    answer.error = std::move(error);
    return machinePost(protocol::common::answerCall, answer);
}

void routeMachineEvent(const std::string& event, std::function<void(Message&)> handler) {
    auto& r = routes();
    std::lock_guard lock(r.mutex);
    r.handlers[event] = std::move(handler);
}

void onMachineConnectionClosed(std::function<void()> closed) {
    auto& r = routes();
    std::lock_guard lock(r.mutex);
    r.closed.push_back(std::move(closed));
}

} // namespace ostrel::platform::service
