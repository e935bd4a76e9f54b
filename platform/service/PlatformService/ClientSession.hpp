// One connected process, on the service's side: reads its frames as they
// come, hands each request to the service, and sends responses and events
// in the order they were produced. A malformed or oversized message, or a
// process too slow to take what it is sent, closes this connection only.
//
// Threads: the service's loop thread only.
#pragma once

#include "PlatformService.hpp"

#include <OstrelPlatformService/MessageCodec.hpp>

#include <deque>
#include <set>

namespace ostrel::platform::service {

class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(PlatformService& service, asio::local::stream_protocol::socket socket, Peer peer);

    void start();
    void send(Message message);
    void close(const std::string& reason);

    const Peer& peer() const { return peer_; }
    std::set<std::string>& subscriptions() { return subscriptions_; }

private:
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        std::vector<UniqueFd> descriptors;
        std::size_t offset = 0;
    };

    void waitToRead();
    void readWaiting();
    void flush();

    PlatformService& service_;
    asio::local::stream_protocol::socket socket_;
    Peer peer_;
    FrameDecoder decoder_;
    std::deque<Outgoing> outgoing_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    std::set<std::string> subscriptions_;
};

} // namespace ostrel::platform::service
