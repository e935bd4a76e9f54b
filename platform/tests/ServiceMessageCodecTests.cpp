// The service protocol's framing, byte by byte.
#include <OstrelPlatformService/MessageCodec.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>

namespace ostrel::platform::service {
namespace {

using nlohmann::json;

// Checks framing in memory, with no socket: encodeFrame turns messages into bytes, and a
// FrameDecoder takes bytes and descriptors through separate calls and hands back whole messages
// from next(). The tests feed it split, joined and oversized input, and pin the size, descriptor
// and nesting limits from both sides. Refusals surface as MalformedMessage, thrown by the encoder
// for size and descriptor count and by the decoder for nesting.
TEST(ServiceMessageCodec, RoundTripsEveryKindSplitAtEveryByte) {
    Message failure = Message::failure(9, "refused");
    const std::vector<Message> messages = [] {
        std::vector<Message> list;
        list.push_back(Message::request(1, protocol::common::ping, {{"a", 1}}));
        list.push_back(Message::response(1, {{"list", {1, 2, 3}}}));
        list.push_back(Message::failure(2, "no such extension"));
        list.push_back(Message::event("log", {{"line", "x"}}));
        return list;
    }();
    std::vector<std::uint8_t> stream;
    for (const auto& message : messages) {
        auto frame = encodeFrame(message);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    FrameDecoder decoder;
    std::vector<Message> decoded;
    // Draining after each single byte puts a split at each position of the stream, inside length
    // prefixes as well as payloads. next() must stay empty until a frame is complete.
    for (std::uint8_t byte : stream) {
        decoder.append({&byte, 1});
        while (auto message = decoder.next())
            decoded.push_back(std::move(*message));
    }
    // Fatal, because the loop below indexes decoded by the size of messages.
    ASSERT_EQ(decoded.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decoded[i].kind, messages[i].kind);
        EXPECT_EQ(decoded[i].id, messages[i].id);
        EXPECT_EQ(decoded[i].name, messages[i].name);
        EXPECT_EQ(decoded[i].failed, messages[i].failed);
        EXPECT_EQ(decoded[i].error, messages[i].error);
        EXPECT_EQ(decoded[i].body, messages[i].body);
    }
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(ServiceMessageCodec, PairsDescriptorsWithTheMessageThatDeclaresThem) {
    Message carrying = Message::event("surface");
    carrying.descriptors.emplace_back(::memfd_create("a", MFD_CLOEXEC));
    carrying.descriptors.emplace_back(::memfd_create("b", MFD_CLOEXEC));
    const auto first = encodeFrame(Message::event("plain"));
    const auto second = encodeFrame(carrying);
    FrameDecoder decoder;
    // Both frames are buffered before any descriptor arrives, so only the count each message
    // declares can decide who gets them: none for "plain", two for "surface".
    decoder.append(first);
    decoder.append(second);
    for (auto& descriptor : carrying.descriptors)
        decoder.appendDescriptor(std::move(descriptor));
    EXPECT_TRUE(decoder.next()->descriptors.empty());
    EXPECT_EQ(decoder.next()->descriptors.size(), 2u);
}

TEST(ServiceMessageCodec, RefusesToEncodeWhatTheOtherSideWouldRefuse) {
    // The string alone fills the limit, so the names and headers around it push the payload over.
    EXPECT_THROW(encodeFrame(Message::event("big", {{"bytes", std::string(maxMessagePayloadBytes, 'x')}})),
                 MalformedMessage);
    // The second argument is only a count, so the limit is tested without opening descriptors.
    EXPECT_THROW(encodeFrame(Message::event("many"), maxMessageDescriptors + 1), MalformedMessage);
    EXPECT_NO_THROW(encodeFrame(Message::event("most"), maxMessageDescriptors));
}

TEST(ServiceMessageCodec, TakesTheLargestFrameAllowed) {
    // A body that makes the payload exactly the limit.
    std::string bytes(maxMessagePayloadBytes - 64, 'x');
    // The 64 bytes held back leave room for the envelope; encodeFrame would throw if it needed
    // more.
    auto frame = encodeFrame(Message::event("large", {{"b", bytes}}));
    FrameDecoder decoder;
    decoder.append(frame);
    auto message = decoder.next();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->body["b"].get<std::string>().size(), bytes.size());
}

} // namespace
} // namespace ostrel::platform::service

namespace ostrel::platform::service {
namespace {

// A request whose body is `depth` containers nested in one another, each
// holding the next as its only element.
std::vector<std::uint8_t> nestedRequest(int depth, bool maps) {
    nlohmann::json body = 1;
    // Wraps from the inside out; the innermost 1 is a scalar and adds no level. With arrays, depth
    // 2 gives [[1]].
    for (int level = 0; level < depth; ++level)
        body = maps ? nlohmann::json{{"", body}} : nlohmann::json::array({body});
    return encodeFrame(Message::request(1, protocol::common::echo, body));
}

TEST(ServiceMessageCodec, RefusesNestingDeeperThanTheLimit) {
    for (const bool maps : {false, true}) {
        SCOPED_TRACE(maps ? "maps" : "arrays");
        // The map around the body is one level.
        FrameDecoder accepted;
        // 63 levels and the surrounding map make 64, the deepest accepted.
        accepted.append(nestedRequest(63, maps));
        EXPECT_TRUE(accepted.next().has_value());
        FrameDecoder refused;
        // 64 and the map make 65. The encoder lets this through, so the refusal must come from
        // next().
        refused.append(nestedRequest(64, maps));
        EXPECT_THROW(refused.next(), MalformedMessage);
    }
}

} // namespace
} // namespace ostrel::platform::service
