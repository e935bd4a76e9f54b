#include <OstrelPlatformService/MachineConnection.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::platform::service {
namespace {

struct Shared {
    std::mutex mutex;
    std::shared_ptr<ServiceConnection> connection;
    bool failureLogged = false;
    // A connection was opened before: the next one is to a new service.
    bool openedBefore = false;
    // What every new connection subscribes to again.
    std::vector<std::string> topics;
    // The watcher thread runs (see watchForService).
    bool watching = false;
};

// The event routes, apart from the connection's lock: a handler may make
// requests, which may open the connection again.
struct Routes {
    std::mutex mutex;
    std::map<std::string, std::function<void(Message&)>> handlers;
    std::vector<std::function<void()>> closed;
    std::vector<std::function<void()>> reopened;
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

Shared& shared() {
    // Never destroyed: framework calls may still come from static destructors.
    static Shared* instance = new Shared;
    return *instance;
}

std::shared_ptr<ServiceConnection> connect(ServiceStatus& status, std::string& error, bool& reopened);

// Whether this process waits for a service to come back by itself: it
// hears from the service (routes, topics) or has told it something.
bool listens() {
    {
        auto& r = routes();
        std::lock_guard lock(r.mutex);
        if (!r.handlers.empty() || !r.reopened.empty())
            return true;
    }
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    return !state.topics.empty();
}

void runReopenedHooks() {
    std::vector<std::function<void()>> hooks;
    {
        auto& r = routes();
        std::lock_guard lock(r.mutex);
        hooks = r.reopened;
    }
    for (auto& hook : hooks)
        hook();
}

// Waits for a service to serve the root again and opens the connection.
// inotify tells when the socket appears; a socket that is there but does
// not accept yet (a new service between bind and listen, or a killed one's
// left behind) is tried again after a delay that doubles from 10 ms to 1 s,
// so a root whose service never comes back costs a sleeping thread.
void watchForService(std::filesystem::path folder) {
    const std::filesystem::path socket = MachineRoot{folder}.socket();
    const int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (changes >= 0)
        ::inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF);
    constexpr std::chrono::milliseconds firstDelay{10};
    constexpr std::chrono::milliseconds longestDelay{1000};
    std::chrono::milliseconds delay = firstDelay;
    for (;;) {
        std::error_code ignored;
        if (std::filesystem::exists(socket, ignored)) {
            ServiceStatus status;
            std::string error;
            bool reopened = false;
            if (connect(status, error, reopened)) {
                if (reopened)
                    runReopenedHooks();
                // A connection that ended meanwhile found this thread still
                // watching and started none: it goes on watching.
                auto& state = shared();
                std::lock_guard lock(state.mutex);
                if (state.connection && state.connection->isOpen()) {
                    state.watching = false;
                    break;
                }
            }
        }
        const bool socketThere = std::filesystem::exists(socket, ignored);
        // Without inotify (out of watches), the delay alone paces the retries.
        const int timeout = socketThere || changes < 0 ? int(delay.count()) : -1;
        pollfd ready{changes, POLLIN, 0};
        int polled;
        do
            polled = ::poll(&ready, changes >= 0 ? 1 : 0, timeout);
        while (polled < 0 && errno == EINTR);
        if (polled > 0) {
            char drained[4096];
            while (::read(changes, drained, sizeof drained) > 0) {
            }
            delay = firstDelay;
        } else {
            delay = std::min(delay * 2, longestDelay);
        }
    }
    if (changes >= 0)
        ::close(changes);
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
    const auto folder = machineRootFolder();
    if (!folder || !listens())
        return;
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    if (state.watching)
        return;
    state.watching = true;
    // Detached: it ends once connected, and a process may end while it waits.
    std::thread([folder = *folder] { watchForService(folder); }).detach();
}

std::shared_ptr<ServiceConnection> connect(ServiceStatus& status, std::string& error, bool& reopened) {
    reopened = false;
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
    // Before anyone else uses it: no event of a topic is missed between the
    // connection's first call and its subscription.
    if (!state.topics.empty())
        opened->request(protocol::common::subscribe, protocol::common::Subscription{state.topics});
    reopened = state.openedBefore;
    state.openedBefore = true;
    state.connection = std::move(opened);
    return state.connection;
}

} // namespace

std::shared_ptr<ServiceConnection> machineConnection(ServiceStatus& status, std::string& error) {
    bool reopened = false;
    auto connection = connect(status, error, reopened);
    // Not on the caller's thread: a hook publishes again, and the caller
    // may be in the middle of publishing, holding what the hook takes.
    if (reopened)
        std::thread(runReopenedHooks).detach();
    return connection;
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

bool machineSubscribe(const std::vector<std::string>& topics) {
    {
        auto& state = shared();
        std::lock_guard lock(state.mutex);
        for (const auto& topic : topics)
            if (std::find(state.topics.begin(), state.topics.end(), topic) == state.topics.end())
                state.topics.push_back(topic);
    }
    return machineRequest(protocol::common::subscribe, protocol::common::Subscription{topics}).ok();
}

void onMachineConnectionReopened(std::function<void()> reopened) {
    auto& r = routes();
    std::lock_guard lock(r.mutex);
    r.reopened.push_back(std::move(reopened));
}

} // namespace ostrel::platform::service
