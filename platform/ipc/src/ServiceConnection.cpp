/*
 * Carries requests, posts and events over one Unix-domain stream socket that several threads
 * share. request() registers an id, sends its frame and waits; whichever thread finds no reader
 * active reads the socket for everyone, and deliver() sorts what arrived into responses_ and
 * events_. The thread started by setEventHandler() hands events to the handler and reads when
 * nobody else does. mutex_ guards the shared state, while sendMutex_ keeps frames whole on the
 * wire. A lost connection stays lost: closed_ is never cleared.
 */
#include <OstrelPlatformService/ServiceConnection.hpp>

#include <OstrelPlatform/RealTimeThread.hpp>
#include <OstrelPlatformService/MessageSocket.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace ostrel::platform::service {

const char* describe(ServiceStatus status) {
    switch (status) {
    case ServiceStatus::ok:
        return "ok";
    case ServiceStatus::notRunning:
        return "no platform service is running";
    case ServiceStatus::timedOut:
        return "the platform service did not answer in time";
    case ServiceStatus::connectionLost:
        return "the connection to the platform service was lost";
    case ServiceStatus::failed:
        return "the platform service refused the request";
    case ServiceStatus::invalidRequest:
        return "the request cannot be sent";
    }
    return "unknown";
}

namespace {

// Gives poll() its timeout: -1 waits without limit, and a deadline already past gives 0, which
// only checks the socket. Rounding up matters: with 0.3 ms left the result is 1, where rounding
// down would give 0 and make callers spin until the deadline.
int millisecondsUntil(std::optional<ServiceConnection::Clock::time_point> deadline) {
    if (!deadline)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - ServiceConnection::Clock::now());
    return int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

ServiceReply failure(ServiceStatus status, std::string error) {
    ServiceReply reply;
    reply.status = status;
    reply.error = std::move(error);
    return reply;
}

} // namespace

// Returns null with status and error filled in, or a connection with status ok and an empty error.
// The socket stays blocking until connect() is done, so that the send timeout can bound it, and
// turns non-blocking afterwards because reads and writes wait in poll().
std::unique_ptr<ServiceConnection> ServiceConnection::open(const MachineRoot& root, ServiceStatus& status,
                                                           std::string& error,
                                                           std::chrono::milliseconds connectTimeout) {
    const std::string path = root.socket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit as well, hence >= and the copy of size() + 1 bytes. Linux
    // gives sun_path 108 bytes, so the longest path accepted has 107.
    if (path.size() >= sizeof address.sun_path) {
        status = ServiceStatus::notRunning;
        error = "socket path too long: " + path;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        status = ServiceStatus::notRunning;
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // A Unix-domain connect waits for room in the listener's backlog no
    // longer than the send timeout.
    timeval limit{};
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A timeout of 0
    // gives a zero timeval, which sockets take as no limit.
    limit.tv_sec = connectTimeout.count() / 1000;
    limit.tv_usec = (connectTimeout.count() % 1000) * 1000;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved at once, because building the error text may change errno.
        const int reason = errno;
        // Linux reports EAGAIN when the backlog stayed full for the whole send timeout. Other
        // errors, such as a missing socket file or a refused connection, count as notRunning.
        const bool late = reason == EAGAIN || reason == EINPROGRESS || reason == ETIMEDOUT;
        status = late ? ServiceStatus::timedOut : ServiceStatus::notRunning;
        error = std::string(describe(status)) + " for the machine at " + root.folder.string() + " (" +
                std::strerror(reason) + ")";
        return nullptr;
    }
    ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
    status = ServiceStatus::ok;
    error.clear();
    return std::unique_ptr<ServiceConnection>(new ServiceConnection(root, std::move(socket)));
}

ServiceConnection::ServiceConnection(MachineRoot root, UniqueFd socket)
    : root_(std::move(root)), socket_(std::move(socket)) {}

// Shutting the socket down ends a poll() that has no deadline, so the event thread can leave its
// loop and be joined. The handlers run on that thread, so a handler must not destroy the
// connection: the thread would be joining itself.
ServiceConnection::~ServiceConnection() {
    {
        // Setting ending_ under the lock keeps a thread from testing it, missing the notification
        // and then sleeping on.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    // Wakes whichever thread is reading.
    ::shutdown(socket_.get(), SHUT_RDWR);
    changed_.notify_all();
    if (eventThread_.joinable())
        eventThread_.join();
}

// Turns false only once a read or a send has noticed the loss, so true is no promise that the next
// request gets through.
bool ServiceConnection::isOpen() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

// The first call starts the event thread, and later calls only swap the handlers. Events that
// arrive before a handler is set are dropped in deliver(). Both handlers run without mutex_ held,
// so they may call request() or post().
void ServiceConnection::setEventHandler(std::function<void(Message)> handler, std::function<void()> closed) {
    std::lock_guard lock(mutex_);
    eventHandler_ = std::move(handler);
    closedHandler_ = std::move(closed);
    if (!eventThread_.joinable())
        eventThread_ = std::thread([this] { eventLoop(); });
}

ServiceReply ServiceConnection::request(const std::string& method, nlohmann::json body,
                                        std::span<const UniqueFd> descriptors,
                                        std::chrono::milliseconds timeout) {
    // One deadline covers both sending and waiting for the response.
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> frame;
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return failure(ServiceStatus::connectionLost, describe(ServiceStatus::connectionLost));
        id = nextId_++;
        // Registered before sending, so whichever thread reads the response
        // keeps it for us.
        waiting_.insert(id);
    }
    std::string error;
    // From here on, each way out has to erase id from waiting_; otherwise deliver() would store a
    // late response that nobody collects.
    try {
        frame = encodeFrame(Message::request(id, method, std::move(body)), descriptors.size());
    } catch (const MalformedMessage& refused) {
        std::lock_guard lock(mutex_);
        waiting_.erase(id);
        return failure(ServiceStatus::invalidRequest, refused.what());
    }
    if (!sendFrame(frame, descriptors, deadline, error)) {
        std::lock_guard lock(mutex_);
        waiting_.erase(id);
        // A timeout before the first byte leaves closed_ unset and is reported as timedOut. A
        // frame cut off halfway or a socket error has set closed_, so that becomes connectionLost.
        return failure(closed_ ? ServiceStatus::connectionLost : ServiceStatus::timedOut, error);
    }
    Lock lock(mutex_);
    for (;;) {
        // Checked before closed_ and the deadline, so a response that came in together with a
        // hang-up or at the last moment is still returned.
        if (auto found = responses_.find(id); found != responses_.end()) {
            Message response = std::move(found->second);
            responses_.erase(found);
            waiting_.erase(id);
            lock.unlock();
            ServiceReply reply;
            reply.status = response.failed ? ServiceStatus::failed : ServiceStatus::ok;
            reply.error = std::move(response.error);
            reply.body = std::move(response.body);
            reply.descriptors = std::move(response.descriptors);
            return reply;
        }
        if (closed_ || ending_) {
            waiting_.erase(id);
            return failure(ServiceStatus::connectionLost, describe(ServiceStatus::connectionLost));
        }
        if (Clock::now() >= deadline) {
            waiting_.erase(id);
            return failure(ServiceStatus::timedOut, describe(ServiceStatus::timedOut));
        }
        // Only one thread reads at a time. Say A waits for id 5 and B for id 6: A reads, stores
        // the response to 6 and notifies, B wakes and takes it, and A goes round to read again.
        if (readerActive_)
            changed_.wait_until(lock, deadline);
        else
            readAsReader(lock, deadline);
    }
}

// True means that the whole frame was handed to the socket, not that the service acted on it.
bool ServiceConnection::post(const std::string& method, nlohmann::json body,
                             std::span<const UniqueFd> descriptors, std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
    }
    std::vector<std::uint8_t> frame;
    try {
        // Id 0 is never a waiting request's: the service sends nothing back.
        frame = encodeFrame(Message::request(0, method, std::move(body)), descriptors.size());
    } catch (const MalformedMessage&) {
        return false;
    }
    std::string error;
    return sendFrame(frame, descriptors, Clock::now() + timeout, error);
}

bool ServiceConnection::sendFrame(const std::vector<std::uint8_t>& frame,
                                  std::span<const UniqueFd> descriptors, Clock::time_point deadline,
                                  std::string& error) {
    // Held for the whole frame, so that no other thread's bytes land in the middle of it. mutex_
    // is taken inside this lock, so sendFrame() must not be called with mutex_ held.
    std::lock_guard sending(sendMutex_);
    std::size_t offset = 0;
    try {
        while (offset < frame.size()) {
            offset = sendSome(socket_.get(), frame, offset, descriptors);
            if (offset == frame.size())
                break;
            pollfd ready{socket_.get(), POLLOUT, 0};
            // Only 0 means that time ran out; after a signal, poll() gives -1 and the loop tries
            // to send again.
            if (::poll(&ready, 1, millisecondsUntil(deadline)) == 0) {
                error = describe(ServiceStatus::timedOut);
                // With nothing sent, the next frame can still start at a frame boundary, so only
                // this call fails and the connection stays open.
                if (offset == 0)
                    return false;
                // Half a frame is on its way: the stream cannot be resumed.
                ::shutdown(socket_.get(), SHUT_RDWR);
                std::lock_guard lock(mutex_);
                markClosed();
                return false;
            }
        }
        return true;
    } catch (const std::system_error& failed) {
        error = std::string(describe(ServiceStatus::connectionLost)) + " (" + failed.what() + ")";
        std::lock_guard lock(mutex_);
        markClosed();
        return false;
    }
}

// Needs the lock held and no active reader, and returns with the lock held again. In between it is
// released, so other threads can send, register requests or wait.
void ServiceConnection::readAsReader(Lock& lock, std::optional<Clock::time_point> deadline) {
    // Also protects decoder_, which is used below without mutex_: this flag limits it to one
    // thread at a time.
    readerActive_ = true;
    lock.unlock();
    std::vector<Message> arrived;
    bool lost = false;
    pollfd ready{socket_.get(), POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&ready, 1, millisecondsUntil(deadline));
    } while (polled < 0 && errno == EINTR);
    if (polled > 0) {
        try {
            ReceiveResult result;
            while ((result = receiveSome(socket_.get(), decoder_)) == ReceiveResult::received) {
            }
            while (auto message = decoder_.next())
                arrived.push_back(std::move(*message));
            lost = result == ReceiveResult::closed;
        } catch (const std::exception&) {
            // A service that sends what is not a message (or a failed socket)
            // leaves nothing to trust on this connection.
            lost = true;
        }
    }
    lock.lock();
    readerActive_ = false;
    // Delivered before the loss is marked and under the same lock, so a waiting request finds its
    // response before it can see closed_.
    for (auto& message : arrived)
        deliver(std::move(message));
    if (lost)
        markClosed();
    // Needed even when nothing arrived: the reader's place is free again, and a thread still
    // waiting has to wake up to take it. Without this, a reader that timed out would leave the
    // others asleep.
    changed_.notify_all();
}

// Needs mutex_ held. A response whose request has given up is dropped, and of two responses with
// the same id emplace() keeps the first.
void ServiceConnection::deliver(Message message) {
    if (message.kind == MessageKind::event) {
        if (eventHandler_)
            events_.push_back(std::move(message));
    } else if (message.kind == MessageKind::response && waiting_.contains(message.id)) {
        responses_.emplace(message.id, std::move(message));
    }
}

void ServiceConnection::markClosed() {
    closed_ = true;
    changed_.notify_all();
}

void ServiceConnection::eventLoop() {
    // Events are deliveries (a frame for a reader, a call to answer): their
    // latency is this thread's wake-up on a busy machine.
    requestRealTimeDelivery();
    Lock lock(mutex_);
    bool closedReported = false;
    while (!ending_) {
        // Queued events go before the loss, so what had arrived by then is handed out before the
        // closed handler runs.
        if (!events_.empty()) {
            Message event = std::move(events_.front());
            events_.pop_front();
            // A copy, because setEventHandler() may replace the handler while this one runs
            // unlocked.
            auto handler = eventHandler_;
            lock.unlock();
            handler(std::move(event));
            lock.lock();
        } else if (closed_) {
            if (!closedReported && closedHandler_) {
                closedReported = true;
                auto handler = closedHandler_;
                lock.unlock();
                handler();
                lock.lock();
            }
            // Set even without a closed handler, so one installed after this point is not called
            // for the earlier loss. All that is left to wait for is the destructor.
            closedReported = true;
            changed_.wait(lock, [this] { return ending_; });
        } else if (!readerActive_) {
            readAsReader(lock, std::nullopt);
        } else {
            changed_.wait(lock);
        }
    }
}

} // namespace ostrel::platform::service
