// A process's connection to its machine's platform service.
//
// Threads: every method may be called from any thread. Requests from several
// threads go out whole and in the order their callers took the send lock;
// each caller gets its own response. There is no reader thread of its own:
// a thread waiting for a response reads for everyone meanwhile and hands
// other threads their responses, so a lone request costs one round trip and
// no thread switch. Events are handed to the event handler on a thread the
// connection starts when a handler is set; the handler must not block on a
// request of the same connection for long (events queue behind it).
#pragma once

#include <OstrelPlatformService/MachineRoot.hpp>
#include <OstrelPlatformService/MessageCodec.hpp>
#include <OstrelPlatformService/Protocol.hpp>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace ostrel::platform::service {

enum class ServiceStatus {
    ok,
    notRunning,     // nothing serves the root: no socket, or nobody listens
    timedOut,       // no connection or response before the deadline
    connectionLost, // the service went away or closed this connection
    failed,         // the service answered with an error
    invalidRequest, // too large or too many descriptors to send
};
const char* describe(ServiceStatus status);

struct ServiceReply {
    ServiceStatus status = ServiceStatus::ok;
    // The service's reason for `failed`, or what went wrong locally.
    std::string error;
    nlohmann::json body;
    std::vector<UniqueFd> descriptors;

    bool ok() const { return status == ServiceStatus::ok; }
};

class ServiceConnection {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds defaultConnectTimeout{2000};
    static constexpr std::chrono::milliseconds defaultRequestTimeout{10000};

    // Connects to the service of `root`. Fails at once with `notRunning`
    // when no service listens there, with `timedOut` when it does not accept
    // within the timeout.
    static std::unique_ptr<ServiceConnection>
    open(const MachineRoot& root, ServiceStatus& status, std::string& error,
         std::chrono::milliseconds connectTimeout = defaultConnectTimeout);

    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Sends a request and waits for its response until the timeout. The
    // descriptors are duplicated by the kernel as they travel; the caller
    // keeps its own.
    ServiceReply request(const std::string& method, nlohmann::json body = nlohmann::json::object(),
                         std::span<const UniqueFd> descriptors = {},
                         std::chrono::milliseconds timeout = defaultRequestTimeout);

    // Sends a request that wants no response (the service answers none):
    // for notices whose order matters but whose outcome the sender cannot
    // act on. False when it could not be sent.
    bool post(const std::string& method, nlohmann::json body = nlohmann::json::object(),
              std::span<const UniqueFd> descriptors = {},
              std::chrono::milliseconds timeout = defaultRequestTimeout);

    // The same for a method of the protocol, its body encoded. The body is
    // of the method's own type (a braced list is taken as JSON, by the
    // untyped overload).
    template <class Request, class Reply, std::same_as<Request> Body>
    ServiceReply request(const protocol::Method<Request, Reply>& method, const Body& body,
                         std::span<const UniqueFd> descriptors = {},
                         std::chrono::milliseconds timeout = defaultRequestTimeout) {
        return request(std::string(method.name), body.encode(), descriptors, timeout);
    }
    template <class Request, class Reply, std::same_as<Request> Body>
    bool post(const protocol::Method<Request, Reply>& method, const Body& body,
              std::span<const UniqueFd> descriptors = {},
              std::chrono::milliseconds timeout = defaultRequestTimeout) {
        return post(std::string(method.name), body.encode(), descriptors, timeout);
    }

    // Events the service pushes, in the order it pushed them; then, once,
    // `closed` when the connection ends. Set it once, before subscribing.
    void setEventHandler(std::function<void(Message event)> handler, std::function<void()> closed = {});

    // False once the service closed the connection or a send failed.
    bool isOpen() const;
    const MachineRoot& root() const { return root_; }

private:
    ServiceConnection(MachineRoot root, UniqueFd socket);

    using Lock = std::unique_lock<std::mutex>;
    bool sendFrame(const std::vector<std::uint8_t>& frame, std::span<const UniqueFd> descriptors,
                   Clock::time_point deadline, std::string& error);
    // Reads once as the connection's reader; `lock` is released meanwhile.
    void readAsReader(Lock& lock, std::optional<Clock::time_point> deadline);
    void deliver(Message message);
    void markClosed();
    void eventLoop();

    const MachineRoot root_;
    const UniqueFd socket_;
    std::mutex sendMutex_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t nextId_ = 1;
    bool readerActive_ = false;
    bool closed_ = false;
    bool ending_ = false;
    FrameDecoder decoder_; // used only by the thread that is the reader
    std::set<std::uint64_t> waiting_;
    std::map<std::uint64_t, Message> responses_;
    std::deque<Message> events_;
    std::function<void(Message)> eventHandler_;
    std::function<void()> closedHandler_;
    std::thread eventThread_;
};

} // namespace ostrel::platform::service
