// The platform service of one simulated machine: listens on the root's
// socket, knows each connected process by the kernel's credentials, and
// answers requests with the methods registered on it (system extensions,
// devices ... register theirs).
//
// Threads: the constructor, registerMethod and start run before run(), on
// one thread. run() is the event loop: every method handler, every
// publish() and everything a connection does happen on it. stop() and
// Responder may be used from any thread.
#pragma once

#include "MachineLog.hpp"
#include "MachineRootSetup.hpp"

#include <OstrelPlatformService/MachineRoot.hpp>
#include <OstrelPlatformService/Message.hpp>
#include <OstrelPlatformService/Protocol.hpp>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::platform::service {

class ClientSession;

struct ServiceOptions {
    MachineRoot root;
    std::optional<std::filesystem::path> trustAnchor;
    // Bytes waiting to go to one process beyond which that process, too slow
    // to read what it is sent, is cut off.
    std::size_t maxQueuedBytes = 16u << 20;
};

// A connected process, as the kernel reported it when it connected.
struct Peer {
    std::uint64_t connection = 0;
    int pid = 0;
    unsigned uid = 0;
};

// Answers one request, now or later, from any thread; the first answer counts.
class Responder {
public:
    Responder(asio::io_context& loop, std::weak_ptr<ClientSession> session, std::uint64_t id);
    void reply(nlohmann::json body = nlohmann::json::object(), std::vector<UniqueFd> descriptors = {}) const;
    void fail(std::string error) const;

private:
    void send(Message response) const;

    asio::io_context* loop_;
    std::weak_ptr<ClientSession> session_;
    std::uint64_t id_;
};

using MethodHandler = std::function<void(const Peer& peer, Message& request, const Responder& responder)>;

// The outcome of a call the service made to a process: its answer, or why
// there is none (the process refused with a reason, did not answer in time,
// or its connection ended; `error` then says which in words).
enum class CallOutcome { answered, refused, timedOut, connectionEnded };
struct CallAnswer {
    CallOutcome outcome = CallOutcome::answered;
    std::string error;
    nlohmann::json body;
    std::vector<UniqueFd> descriptors;

    bool failed() const { return outcome != CallOutcome::answered; }
};
using CallHandler = std::function<void(CallAnswer answer)>;

// A call's answer with its body decoded (`body` is left empty when the
// answer is not usable; `outcome` then says `refused`).
template <class Answer> struct TypedCallAnswer {
    CallOutcome outcome = CallOutcome::answered;
    std::string error;
    Answer body;
    std::vector<UniqueFd> descriptors;

    bool failed() const { return outcome != CallOutcome::answered; }
};

class PlatformService {
public:
    explicit PlatformService(ServiceOptions options);
    ~PlatformService();
    PlatformService(const PlatformService&) = delete;
    PlatformService& operator=(const PlatformService&) = delete;

    void registerMethod(std::string method, MethodHandler handler);
    // A method of the protocol: the request's body is decoded before the
    // handler runs, so a malformed one fails with the decoder's text and
    // reaches no handler. The handler gets the request too, for its
    // descriptors.
    template <class Request, class Reply, class Handler>
    void registerMethod(const protocol::Method<Request, Reply>& method, Handler handler) {
        registerMethod(
            std::string(method.name),
            [handler = std::move(handler)](const Peer& peer, Message& request, const Responder& responder) {
                handler(peer, Request::decode(request.body), request, responder);
            });
    }
    // Prepares the root, takes its lock, removes a stale socket and listens.
    // Throws RootUnavailable with the text to show.
    void start();
    // Serves until stop(); then the socket is gone and every connection closed.
    void run();
    void stop();

    // Pushes an event to every connection subscribed to `topic`. Loop thread.
    void publish(const std::string& topic, const Message& event);
    // Sends an event to one connection; false when it is gone. Loop thread.
    bool sendTo(std::uint64_t connection, Message event);
    // Asks a process something (see protocol::Call): an event named `name`
    // whose body carries "call" (an id), answered by the process with a
    // protocol::common::answerCall request. `done` runs once on the loop thread, also when
    // the connection ends or the timeout passes first. Calls to one process
    // reach it in order.
    void call(std::uint64_t connection, const std::string& name, nlohmann::json body,
              std::vector<UniqueFd> descriptors, std::chrono::milliseconds timeout, CallHandler done);
    // The same for a call of the protocol, with its declared timeout.
    template <class Question, class Answer, class Done>
    void call(std::uint64_t connection, const protocol::Call<Question, Answer>& call,
              const Question& question, std::vector<UniqueFd> descriptors, Done done) {
        this->call(connection, std::string(call.name), question.encode(), std::move(descriptors),
                   call.timeout, [done = std::move(done)](CallAnswer answer) mutable {
                       TypedCallAnswer<Answer> typed{
                           answer.outcome, std::move(answer.error), {}, std::move(answer.descriptors)};
                       if (!typed.failed())
                           try {
                               typed.body = Answer::decode(answer.body);
                           } catch (const std::exception& unusable) {
                               typed.outcome = CallOutcome::refused;
                               typed.error = unusable.what();
                           }
                       done(std::move(typed));
                   });
    }
    MachineLog& log() { return *log_; }
    asio::io_context& loop() { return loop_; }
    // Called at the end of start() (on its thread, before run()), and when the
    // service stops (on the loop thread, or the destructor's, before the
    // connections close), so a module can take up and put down what it keeps
    // running.
    void onStarted(std::function<void()> hook) { startedHooks_.push_back(std::move(hook)); }
    void onStopping(std::function<void()> hook) { stoppingHooks_.push_back(std::move(hook)); }
    // Called on the loop thread after a process's connection has ended and
    // its session is gone (not when the service itself stops).
    void onConnectionEnded(std::function<void(const Peer&)> hook) {
        connectionEndedHooks_.push_back(std::move(hook));
    }
    // Whether a process still has a connection open. Loop thread.
    bool connectedFrom(int pid) const;
    bool connected(std::uint64_t connection) const { return sessions_.contains(connection); }
    const MachineRoot& root() const { return options_.root; }
    // Added to every object ID this run hands out: each run of a service on
    // a root numbers its objects apart from the runs before it, so an ID a
    // process kept from a service that was killed names nothing in the next
    // one (its calls fail as for a device that is gone) instead of whatever
    // the new run numbered the same. Set by start().
    std::uint32_t objectIDOffset() const { return (run_ % 0xFFFF) * 0x10000; }
    const ServiceOptions& options() const { return options_; }
    std::size_t connectionCount() const { return sessions_.size(); }

    // Bytes of messages read from and written to every connection so far.
    // Apart from the surfaces, which travel as descriptors, everything the
    // processes of a machine pass each other passes here: a test tells from
    // it that no frame's pixels were copied between them. Loop thread.
    struct Traffic {
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };
    Traffic& traffic() { return traffic_; }

    // Called by a session on the loop thread.
    void dispatch(const std::shared_ptr<ClientSession>& session, Message request);
    void ended(std::uint64_t connection);

private:
    void accept();
    void acceptFailed(const std::error_code& error);
    void admit(asio::local::stream_protocol::socket socket);
    void shutDown();
    void registerBuiltInMethods();

    ServiceOptions options_;
    asio::io_context loop_;
    asio::local::stream_protocol::acceptor acceptor_;
    // While accepting fails (out of descriptors, say), the next attempt waits
    // this long, doubling up to a bound: the pending connection keeps the
    // socket readable, so accepting again at once would spin.
    asio::steady_timer acceptRetry_;
    std::chrono::milliseconds acceptDelay_{0};
    std::uint64_t failedAccepts_ = 0;
    std::unique_ptr<MachineRootLock> lock_;
    std::uint32_t run_ = 0;
    std::unique_ptr<MachineLog> log_;
    std::map<std::string, MethodHandler> methods_;
    std::vector<std::function<void()>> startedHooks_;
    std::vector<std::function<void()>> stoppingHooks_;
    std::vector<std::function<void(const Peer&)>> connectionEndedHooks_;
    std::map<std::uint64_t, std::shared_ptr<ClientSession>> sessions_;
    std::uint64_t nextConnection_ = 1;
    Traffic traffic_;
    struct PendingCall;
    std::map<std::uint64_t, std::shared_ptr<PendingCall>> calls_;
    std::uint64_t nextCall_ = 1;
    void finishCall(std::uint64_t id, CallAnswer answer);
    bool listening_ = false;
};

// Installs, approves, launches and removes system extensions (see
// SystemExtensionsModule.hpp).
void registerSystemExtensionMethods(PlatformService& service);
// Devices that camera extensions publish (CameraDevices.hpp).
void registerCameraDeviceMethods(PlatformService& service);
// Devices that the machine's audio server publishes (AudioDevices.hpp).
void registerAudioDeviceMethods(PlatformService& service);

} // namespace ostrel::platform::service
