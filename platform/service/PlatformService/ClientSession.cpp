/*
 * Moves framed messages between one connected process and the service over a non-blocking local
 * socket. Reading waits for readiness, fills the decoder and dispatches each complete request;
 * sending encodes into a queue that is written as far as the socket takes it, the rest once it is
 * writable again. Failures on either path end in close(), after which pending callbacks and
 * further sends do nothing.
 */
#include "ClientSession.hpp"

#include <asio/post.hpp>

#include <OstrelPlatformService/MessageSocket.hpp>

namespace ostrel::platform::service {

ClientSession::ClientSession(PlatformService& service, asio::local::stream_protocol::socket socket, Peer peer)
    : service_(service), socket_(std::move(socket)), peer_(peer) {}

void ClientSession::start() {
    // The raw reads and writes on the native handle must return when nothing can move, or one
    // process would stall the loop.
    socket_.non_blocking(true);
    waitToRead();
}

void ClientSession::waitToRead() {
    // The wait fires once, so readWaiting() arms it again. The captured pointer keeps the session
    // alive until then.
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](const std::error_code& error) {
                           if (error || self->closed_)
                               return;
                           self->readWaiting();
                       });
}

void ClientSession::readWaiting() {
    ReceiveResult result = ReceiveResult::received;
    try {
        // Bounded, so one busy process cannot hold the loop.
        const std::size_t buffered = decoder_.bufferedBytes();
        for (int reads = 0; reads < 16 && result == ReceiveResult::received; ++reads)
            result = receiveSome(socket_.native_handle(), decoder_);
        // Taken before next() removes messages, while the buffer's growth still equals the bytes
        // just read.
        service_.traffic().received += decoder_.bufferedBytes() - buffered;
        while (auto message = decoder_.next()) {
            if (message->kind != MessageKind::request)
                throw MalformedMessage("a process may send only requests");
            service_.dispatch(shared_from_this(), std::move(*message));
            // Dispatching may close this session, for instance when an answer overflows the queue.
            // Requests still in the decoder are then dropped.
            if (closed_)
                return;
        }
    } catch (const MalformedMessage& malformed) {
        close(std::string("malformed message: ") + malformed.what());
        return;
    } catch (const std::system_error& failed) {
        close(failed.what());
        return;
    }
    // Tested only after the decode loop, so requests that arrived just before the process hung up
    // are still dispatched.
    if (result == ReceiveResult::closed) {
        close({});
        return;
    }
    // If all 16 reads were used and data remains, this wait completes promptly, after other
    // handlers had a turn.
    waitToRead();
}

void ClientSession::send(Message message) {
    if (closed_)
        return;
    Outgoing outgoing;
    try {
        outgoing.bytes = encodeFrame(message);
    } catch (const MalformedMessage& tooLarge) {
        // The service's own answer cannot go out: tell the process why instead.
        if (message.kind != MessageKind::response)
            return;
        outgoing.bytes = encodeFrame(Message::failure(message.id, tooLarge.what()));
        // The descriptors belonged to the answer that is not sent; the failure replacing it
        // carries none.
        message.descriptors.clear();
    }
    outgoing.descriptors = std::move(message.descriptors);
    // A frame counts in full until its last byte is sent: with 900 of 1000 bytes out, it still
    // counts 1000.
    queuedBytes_ += outgoing.bytes.size();
    outgoing_.push_back(std::move(outgoing));
    if (queuedBytes_ > service_.options().maxQueuedBytes) {
        close("the process does not read what it is sent");
        return;
    }
    // While a write wait is pending, its flush will reach this frame in order.
    if (!writing_)
        flush();
}

void ClientSession::flush() {
    try {
        while (!outgoing_.empty()) {
            Outgoing& front = outgoing_.front();
            const std::size_t offset = front.offset;
            // sendSome returns the new offset, not a count, so going from 300 to 800 adds 500 to
            // the traffic.
            front.offset = sendSome(socket_.native_handle(), front.bytes, front.offset, front.descriptors);
            service_.traffic().sent += front.offset - offset;
            if (front.offset < front.bytes.size())
                break;
            queuedBytes_ -= front.bytes.size();
            outgoing_.pop_front();
        }
    } catch (const std::system_error& failed) {
        close(failed.what());
        return;
    }
    writing_ = !outgoing_.empty();
    if (!writing_)
        return;
    socket_.async_wait(asio::socket_base::wait_write,
                       [self = shared_from_this()](const std::error_code& error) {
                           if (error || self->closed_)
                               return;
                           self->flush();
                       });
}

void ClientSession::close(const std::string& reason) {
    if (closed_)
        return;
    closed_ = true;
    if (!reason.empty())
        service_.log().write("service",
                             "closed the connection of pid " + std::to_string(peer_.pid) + ": " + reason);
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    outgoing_.clear();
    // Later, not from within: a send that fails ends its session, and the
    // module that sent may be walking the very records the end removes.
    asio::post(service_.loop(),
               [service = &service_, connection = peer_.connection] { service->ended(connection); });
}

} // namespace ostrel::platform::service
