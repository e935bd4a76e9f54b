// The service protocol's framing. A frame is a 4-byte little-endian payload
// length followed by that many bytes of MessagePack: a map with either
// "request" (id) and "method", "response" (id) and "status" ("ok" or
// "error", with "error" text), or "event" (name); an optional "body" (any
// value) and "descriptors" (how many descriptors travel with the frame; they
// are sent with its first byte).
#pragma once

#include <OstrelPlatformService/Message.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace ostrel::platform::service {

// Largest payload a frame may declare; a larger one closes the connection
// before any of it is read.
inline constexpr std::size_t maxMessagePayloadBytes = 1 << 20;
// Most descriptors one message may carry.
inline constexpr std::size_t maxMessageDescriptors = 16;
inline constexpr std::size_t frameHeaderBytes = 4;

// A frame that cannot be a message of this protocol. The connection that
// sent it cannot be trusted to be in step any more and is closed.
class MalformedMessage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The frame's bytes; the message's descriptors are left in it for the
// sender to pass. Throws MalformedMessage when the message is too large or
// carries too many descriptors.
std::vector<std::uint8_t> encodeFrame(const Message& message);
// The same for a message whose `passedDescriptors` descriptors the sender
// keeps apart from it (its own, lent for the send).
std::vector<std::uint8_t> encodeFrame(const Message& message, std::size_t passedDescriptors);

// Cuts frames out of a byte stream and pairs them with the descriptors that
// arrived with them. Not thread-safe: one reader at a time.
class FrameDecoder {
public:
    void append(std::span<const std::uint8_t> bytes);
    void appendDescriptor(UniqueFd descriptor);
    // The next whole message, or nothing while one is incomplete. Throws
    // MalformedMessage; the decoder is useless after that.
    std::optional<Message> next();
    std::size_t bufferedBytes() const { return buffer_.size() - start_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::deque<UniqueFd> descriptors_;
};

// Decodes one payload (without its length header) and takes the descriptors
// it declares from `descriptors`. Throws MalformedMessage.
Message decodePayload(std::span<const std::uint8_t> payload, std::deque<UniqueFd>& descriptors);

} // namespace ostrel::platform::service
