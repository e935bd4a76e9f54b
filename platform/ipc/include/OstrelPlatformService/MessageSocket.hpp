// Moving frames and descriptors over a non-blocking Unix-domain stream
// socket. Both the service and its clients use these; neither waits here:
// callers wait for readiness their own way (the service's event loop, a
// client's poll with a deadline).
#pragma once

#include <OstrelPlatformService/MessageCodec.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace ostrel::platform::service {

// Sends what it can of `bytes[offset...]`; the descriptors go with the
// first byte (offset 0). Returns the new offset, unchanged when the socket
// is full. Throws std::system_error when the peer is gone, MalformedMessage
// for more descriptors than a message may carry.
std::size_t sendSome(int socket, std::span<const std::uint8_t> bytes, std::size_t offset,
                     std::span<const UniqueFd> descriptors);

enum class ReceiveResult { received, wouldBlock, closed };

// Reads what is waiting into the decoder, with any descriptors. Throws
// MalformedMessage when more descriptors came than one read may carry, and
// std::system_error on a failed socket.
ReceiveResult receiveSome(int socket, FrameDecoder& decoder);

// The peer's process and user, as the kernel saw them when it connected.
struct PeerCredentials {
    int pid = 0;
    unsigned uid = 0;
};
PeerCredentials peerCredentials(int socket);

} // namespace ostrel::platform::service
