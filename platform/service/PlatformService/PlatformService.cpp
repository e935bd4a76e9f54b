/*
 * Accepts connections on the machine's socket, admits those of the service's own user as sessions,
 * and carries requests, events and calls between them on one event loop. A session passes each
 * request to dispatch(), which looks up the method by name and hands it a Responder that leads
 * back to the session. In the other direction publish() copies an event to subscribers, while
 * call() sends one and keeps it in calls_ until an answer, its timer or the connection's end
 * settles it through finishCall(). The maps have no lock of their own, so other threads come in
 * through the loop. start() must succeed before run(), and shutDown() undoes it once.
 */
#include "PlatformService.hpp"

#include "ClientSession.hpp"

#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <OstrelPlatform/RealTimeThread.hpp>
#include <OstrelPlatformService/MessageSocket.hpp>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform::service {

using asio::local::stream_protocol;
using nlohmann::json;

Responder::Responder(asio::io_context& loop, std::weak_ptr<ClientSession> session, std::uint64_t id)
    : loop_(&loop), session_(std::move(session)), id_(id) {}

void Responder::reply(json body, std::vector<UniqueFd> descriptors) const {
    Message response = Message::response(id_, std::move(body));
    response.descriptors = std::move(descriptors);
    send(std::move(response));
}

void Responder::fail(std::string error) const {
    send(Message::failure(id_, std::move(error)));
}

void Responder::send(Message response) const {
    // A request with id 0 is a notice: its sender waits for nothing.
    if (id_ == 0)
        return;
    // Inline on the loop thread (the common, fast case), queued from others.
    asio::dispatch(*loop_, [session = session_, response = std::make_shared<Message>(std::move(response))] {
        // The session is held weakly: an answer that comes after its connection ended is dropped.
        // The message sits behind a shared_ptr because the lambda's captures are const, yet it and
        // its descriptors must be moved out.
        if (auto alive = session.lock())
            alive->send(std::move(*response));
    });
}

// The modules register on a service whose loop exists but whose log does not: log_ is empty until
// start(), so log() may be used from the hooks and handlers but not while registering.
PlatformService::PlatformService(ServiceOptions options)
    : options_(std::move(options)), acceptor_(loop_), acceptRetry_(loop_) {
    registerBuiltInMethods();
    registerSystemExtensionMethods(*this);
    registerCameraDeviceMethods(*this);
    registerAudioDeviceMethods(*this);
}

struct PlatformService::PendingCall {
    PendingCall(asio::io_context& loop, std::uint64_t target, CallHandler handler)
        : connection(target), done(std::move(handler)), timer(loop) {}
    // Only this connection may answer the call, and its end finishes the call.
    std::uint64_t connection;
    CallHandler done;
    asio::steady_timer timer;
};

// Does nothing when stop() has already shut the service down, or when start() never got as far as
// listening.
PlatformService::~PlatformService() {
    shutDown();
}

void PlatformService::registerMethod(std::string method, MethodHandler handler) {
    // Registering a name again replaces its earlier handler.
    methods_[std::move(method)] = std::move(handler);
}

void PlatformService::start() {
    prepareMachineRoot(options_.root, options_.trustAnchor);
    lock_ = std::make_unique<MachineRootLock>(options_.root);
    // Counted only under the lock, so two services starting together cannot take the same number.
    run_ = countServiceRun(options_.root);
    log_ = std::make_unique<MachineLog>(options_.root.systemLog());
    // On the loop thread dispatch publishes at once. Lines written during start() wait in the loop
    // until run() serves it.
    log_->setListener([this](const std::string& line) {
        // Lines written from other threads reach subscribers through the loop.
        asio::dispatch(loop_, [this, line] {
            publish(std::string(protocol::common::logTopic),
                    protocol::eventMessage(protocol::common::logLine, {line}));
        });
    });
    const std::string path = options_.root.socket().string();
    // Holding the lock, nothing else serves this root: a socket left here is
    // a killed service's.
    if (::unlink(path.c_str()) == 0)
        log_->write("service", "removed the stale socket of a service that did not end cleanly");
    std::error_code error;
    acceptor_.open(stream_protocol(), error);
    if (!error)
        acceptor_.bind(stream_protocol::endpoint(path), error);
    // The mode is narrowed between bind and listen: until listen nobody can connect, so no
    // connection is made under the wider mode that bind may have left.
    if (!error && ::chmod(path.c_str(), 0600) != 0)
        error = std::error_code(errno, std::generic_category());
    if (!error)
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw RootUnavailable("cannot listen on " + path + ": " + error.message());
    // Set only when all the steps above succeeded. shutDown() relies on it to know that lock_ and
    // log_ exist, and the accept handler returns at once without it.
    listening_ = true;
    log_->write("service", "serving the machine at " + options_.root.folder.string());
    accept();
    for (auto& hook : startedHooks_)
        hook();
}

void PlatformService::run() {
    // The loop routes every frame from an extension to its readers: on a busy
    // machine its wake-ups decide their latency. What it starts (extension
    // processes) runs with normal scheduling.
    requestRealTimeDelivery();
    loop_.run();
}

void PlatformService::stop() {
    // Posted rather than dispatched, so a handler that calls stop() finishes before the service is
    // taken down around it.
    asio::post(loop_, [this] {
        shutDown();
        loop_.stop();
    });
}

void PlatformService::shutDown() {
    if (!listening_)
        return;
    // Cleared first, so a second shutDown() returns at once and an accept or retry that completes
    // from here on starts nothing new.
    listening_ = false;
    for (auto& hook : stoppingHooks_)
        hook();
    std::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
    // Before any connection closes, so a process that sees its connection
    // end already finds the service gone in order.
    lock_->markStopped();
    ::unlink(options_.root.socket().c_str());
    // Moved out before closing, so that ended(), if called for one of these sessions, finds
    // nothing: the connection-ended hooks stay silent and the map being walked does not change.
    auto sessions = std::move(sessions_);
    sessions_.clear();
    for (auto& [connection, session] : sessions)
        session->close({});
    // With no listener the last line goes to the file only; it is not queued for a loop that is
    // about to stop.
    log_->setListener({});
    log_->write("service", "stopped");
}

void PlatformService::accept() {
    // One accept is outstanding at a time. A success starts the next one here, a failure leaves
    // that to the retry timer, and closing the acceptor ends the chain through the listening_
    // test.
    acceptor_.async_accept([this](const std::error_code& error, stream_protocol::socket socket) {
        if (!listening_)
            return;
        if (error) {
            acceptFailed(error);
            return;
        }
        if (failedAccepts_ > 0)
            log_->write("service", "accepting connections again after " + std::to_string(failedAccepts_) +
                                       " failed attempts");
        failedAccepts_ = 0;
        acceptDelay_ = std::chrono::milliseconds(0);
        admit(std::move(socket));
        accept();
    });
}

// The pauses run 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, where doubling to 1280 is cut to
// the bound. Only the first failure and the one that reaches the bound are logged, since at the
// bound neither branch is entered. A successful accept resets the pause and the count.
void PlatformService::acceptFailed(const std::error_code& error) {
    constexpr std::chrono::milliseconds firstDelay{10};
    constexpr std::chrono::milliseconds longestDelay{1000};
    ++failedAccepts_;
    if (acceptDelay_.count() == 0) {
        acceptDelay_ = firstDelay;
        log_->write("service", "cannot accept a connection: " + error.message() +
                                   "; trying again after a growing pause");
    } else if (acceptDelay_ < longestDelay) {
        acceptDelay_ = std::min(acceptDelay_ * 2, longestDelay);
        if (acceptDelay_ == longestDelay)
            log_->write("service", "still cannot accept connections (" + error.message() +
                                       "); trying every " + std::to_string(longestDelay.count()) + " ms");
    }
    acceptRetry_.expires_after(acceptDelay_);
    acceptRetry_.async_wait([this](const std::error_code& cancelled) {
        // The error covers a cancelled wait; listening_ covers a timer that had already expired,
        // its handler queued, when shutDown() cancelled it.
        if (!cancelled && listening_)
            accept();
    });
}

void PlatformService::admit(stream_protocol::socket socket) {
    Peer peer;
    try {
        const PeerCredentials credentials = peerCredentials(socket.native_handle());
        peer.pid = credentials.pid;
        peer.uid = credentials.uid;
    } catch (const std::system_error& failed) {
        log_->write("service", std::string("refused a connection: ") + failed.what());
        // Returning destroys the socket, which closes the connection; the refused process gets no
        // message.
        return;
    }
    // The socket's mode does not hold back a process of uid 0, so the kernel's word on the peer is
    // checked as well.
    if (peer.uid != ::geteuid()) {
        log_->write("service", "refused a connection from pid " + std::to_string(peer.pid) + " of uid " +
                                   std::to_string(peer.uid) + ": the machine belongs to uid " +
                                   std::to_string(::geteuid()));
        return;
    }
    peer.connection = nextConnection_++;
    auto session = std::make_shared<ClientSession>(*this, std::move(socket), peer);
    // Entered in the map before it starts, so whatever the session does first can find it there.
    // Connection numbers begin at 1 and are not reused within a run, unlike pids.
    sessions_.emplace(peer.connection, session);
    session->start();
}

void PlatformService::ended(std::uint64_t connection) {
    auto session = sessions_.find(connection);
    if (session == sessions_.end())
        return;
    // Copied, because erasing the session may destroy the one it belongs to while the hooks still
    // need it.
    const Peer peer = session->second->peer();
    sessions_.erase(session);
    // The ids are gathered first because finishCall() erases from calls_ and runs handlers that
    // may add calls, either of which would disturb this walk. The session is already out of the
    // map, so a handler that calls the same connection again is told at once that it ended.
    std::vector<std::uint64_t> unanswered;
    for (const auto& [id, pending] : calls_)
        if (pending->connection == connection)
            unanswered.push_back(id);
    for (const std::uint64_t id : unanswered)
        finishCall(id, {CallOutcome::connectionEnded, std::string(protocol::callConnectionEnded), {}, {}});
    for (auto& hook : connectionEndedHooks_)
        hook(peer);
}

// One process may hold several connections, so the end of one does not prove that the process is
// gone.
bool PlatformService::connectedFrom(int pid) const {
    for (const auto& [connection, session] : sessions_)
        if (session->peer().pid == pid)
            return true;
    return false;
}

void PlatformService::dispatch(const std::shared_ptr<ClientSession>& session, Message request) {
    Responder responder(loop_, session, request.id);
    auto method = methods_.find(request.name);
    if (method == methods_.end()) {
        responder.fail("unknown method: " + request.name);
        return;
    }
    // A body that does not decode throws in the wrapper made by registerMethod and becomes a
    // failure answer here, as does an exception from the handler itself. Neither reaches the loop,
    // where it would end run().
    try {
        method->second(session->peer(), request, responder);
    } catch (const std::exception& failed) {
        responder.fail(failed.what());
    }
}

void PlatformService::publish(const std::string& topic, const Message& event) {
    // Collected before sending and held by shared_ptr, so a send that ends a session can neither
    // upset the walk over sessions_ nor destroy a session still to be served.
    std::vector<std::shared_ptr<ClientSession>> subscribers;
    for (auto& [connection, session] : sessions_)
        if (session->subscriptions().contains(topic))
            subscribers.push_back(session);
    for (auto& session : subscribers) {
        Message copy = Message::event(event.name, event.body);
        // A descriptor has one owner, so each subscriber gets duplicates: two descriptors to three
        // subscribers make six. CLOEXEC keeps them out of programs the service launches.
        for (const auto& descriptor : event.descriptors)
            copy.descriptors.emplace_back(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0));
        session->send(std::move(copy));
    }
}

bool PlatformService::sendTo(std::uint64_t connection, Message event) {
    auto session = sessions_.find(connection);
    if (session == sessions_.end())
        return false;
    session->second->send(std::move(event));
    return true;
}

void PlatformService::call(std::uint64_t connection, const std::string& name, json body,
                           std::vector<UniqueFd> descriptors, std::chrono::milliseconds timeout,
                           CallHandler done) {
    const std::uint64_t id = nextCall_++;
    // The body must be an object, or null, which becomes one; a "call" entry already in it is
    // overwritten.
    body["call"] = id;
    Message event = Message::event(name, std::move(body));
    event.descriptors = std::move(descriptors);
    if (!sendTo(connection, std::move(event))) {
        // Here `done` runs before call() returns, so a caller must have its own state ready
        // beforehand.
        done({CallOutcome::connectionEnded, std::string(protocol::callConnectionEnded), {}, {}});
        return;
    }
    auto pending = std::make_shared<PendingCall>(loop_, connection, std::move(done));
    calls_.emplace(id, pending);
    pending->timer.expires_after(timeout);
    // Captures the id and not the pending call, which owns this timer. If the call is settled
    // first, the id is no longer in calls_ and finishCall() does nothing.
    pending->timer.async_wait([this, id](const std::error_code& error) {
        if (!error)
            finishCall(id, {CallOutcome::timedOut, std::string(protocol::callTimedOut), {}, {}});
    });
}

// The answer, the timeout and the connection's end all come through here. The first removes the id
// and the others find nothing, which is how `done` runs only once.
void PlatformService::finishCall(std::uint64_t id, CallAnswer answer) {
    auto found = calls_.find(id);
    if (found == calls_.end())
        return;
    auto pending = std::move(found->second);
    // Removed before `done` runs, so the handler may start new calls; the local pointer keeps the
    // handler and timer alive meanwhile.
    calls_.erase(found);
    pending->timer.cancel();
    pending->done(std::move(answer));
}

void PlatformService::registerBuiltInMethods() {
    namespace common = protocol::common;
    // A process's answer to a call the service made to it; only the process
    // that was called can answer.
    registerMethod(common::answerCall, [this](const Peer& peer, common::CallAnswer answer, Message& request,
                                              const Responder& responder) {
        auto found = calls_.find(answer.call);
        // If call 7 went to connection 3, an answer from connection 4 is refused and call 7 goes
        // on waiting. An answer that arrives after the timeout gets the same refusal.
        if (found == calls_.end() || found->second->connection != peer.connection) {
            responder.fail("no call " + std::to_string(answer.call) + " waits for this process");
            return;
        }
        // The caller's handler runs before the answering process gets its reply, and takes over
        // the descriptors that came with the request.
        finishCall(answer.call,
                   {answer.failed ? CallOutcome::refused : CallOutcome::answered, std::move(answer.error),
                    std::move(answer.body), std::move(request.descriptors)});
        responder.reply();
    });
    // Who the service is and who the caller is, as the kernel says.
    registerMethod(common::ping, [this](const Peer& peer, protocol::Empty, Message&,
                                        const Responder& responder) {
        responder.reply({{"service", "OstrelPlatformService"},
                         {"pid", ::getpid()},
                         {"root", options_.root.folder.string()},
                         {"connections", sessions_.size()},
                         {"traffic", {{"received", traffic_.received}, {"sent", traffic_.sent}}},
                         {"peer", {{"pid", peer.pid}, {"uid", peer.uid}, {"connection", peer.connection}}}});
    });
    // The body and descriptors back, after `events` numbered "echo" events
    // to subscribers of "echo": shows the order of events and responses and
    // the descriptors' way through the service.
    registerMethod(common::echo, [this](const Peer&, common::EchoRequest echo, Message& request,
                                        const Responder& responder) {
        const std::string topic(common::echoTopic);
        // The bound keeps one request from holding the loop for long: asking for 25000 events
        // gives 10000, numbered 0 to 9999. They are all published before the reply is sent.
        for (std::uint64_t sequence = 0; sequence < std::min<std::uint64_t>(echo.events, 10'000); ++sequence)
            publish(topic, protocol::eventMessage(common::echoed, {sequence}));
        responder.reply(std::move(request.body), std::move(request.descriptors));
    });
    registerMethod(common::subscribe, [this](const Peer& peer, common::Subscription subscription, Message&,
                                             const Responder& responder) {
        // Topics add to those the connection already has, and their names are not checked. The
        // reply follows the insertion, so events published after it reach the caller.
        auto session = sessions_.find(peer.connection);
        if (session != sessions_.end())
            for (auto& topic : subscription.topics)
                session->second->subscriptions().insert(std::move(topic));
        responder.reply();
    });
}

} // namespace ostrel::platform::service
