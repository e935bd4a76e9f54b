/*
 * Turns a Message into one length-prefixed MessagePack frame and a stream of bytes back into
 * Messages. Going out, encodeFrame reserves the header, appends the map that envelope builds and
 * then fills in the length. Coming in, FrameDecoder queues bytes and file descriptors separately;
 * next() cuts off one whole frame, and decodePayload checks it and takes as many descriptors from
 * the front of the queue as the frame declares. Descriptors are matched to frames by order alone,
 * so both must be appended in the order they arrived.
 */
#include <OstrelPlatformService/MessageCodec.hpp>

#include <cstring>
#include <string>

namespace ostrel::platform::service {

using nlohmann::json;

Message Message::request(std::uint64_t id, std::string method, json body) {
    Message message;
    message.kind = MessageKind::request;
    message.id = id;
    message.name = std::move(method);
    message.body = std::move(body);
    return message;
}

Message Message::response(std::uint64_t id, json body) {
    Message message;
    message.kind = MessageKind::response;
    message.id = id;
    message.body = std::move(body);
    return message;
}

// A failure is a response with the failed flag set, not a kind of its own; envelope turns the flag
// into the status text that readKind reads back.
Message Message::failure(std::uint64_t id, std::string error) {
    Message message;
    message.kind = MessageKind::response;
    message.id = id;
    message.failed = true;
    message.error = std::move(error);
    message.body = json::object();
    return message;
}

Message Message::event(std::string name, json body) {
    Message message;
    message.kind = MessageKind::event;
    message.name = std::move(name);
    message.body = std::move(body);
    return message;
}

namespace {

// The kind is not written as a field: the key that holds the id or event name tells it, and
// readKind depends on exactly one such key being there. An event's id is not sent.
json envelope(const Message& message, std::size_t descriptors) {
    json map = json::object();
    switch (message.kind) {
    case MessageKind::request:
        map["request"] = message.id;
        map["method"] = message.name;
        break;
    case MessageKind::response:
        map["response"] = message.id;
        map["status"] = message.failed ? "error" : "ok";
        if (message.failed)
            map["error"] = message.error;
        break;
    case MessageKind::event:
        map["event"] = message.name;
        break;
    }
    // A null body leaves the key out, and decodePayload then keeps the body a new Message starts
    // with.
    if (!message.body.is_null())
        map["body"] = message.body;
    if (descriptors > 0)
        map["descriptors"] = descriptors;
    return map;
}

// Returns a reference, so the null for an absent key has to be static. Callers therefore can't
// tell an absent key from an explicit null.
const json& member(const json& map, const char* name) {
    static const json absent;
    auto found = map.find(name);
    return found == map.end() ? absent : *found;
}

std::uint64_t idMember(const json& map, const char* name) {
    const json& value = member(map, name);
    if (!value.is_number_unsigned())
        throw MalformedMessage(std::string("\"") + name + "\" is not an unsigned id");
    return value.get<std::uint64_t>();
}

std::string textMember(const json& map, const char* name) {
    const json& value = member(map, name);
    if (!value.is_string())
        throw MalformedMessage(std::string("\"") + name + "\" is not text");
    return value.get<std::string>();
}

void readKind(const json& map, Message& message) {
    // Counting refuses both an empty map (0) and one with, say, request and event (2), so the
    // order of the branches below never decides between two kinds.
    const int kinds =
        int(map.contains("request")) + int(map.contains("response")) + int(map.contains("event"));
    if (kinds != 1)
        throw MalformedMessage("not exactly one of request, response and event");
    if (map.contains("request")) {
        message.kind = MessageKind::request;
        message.id = idMember(map, "request");
        message.name = textMember(map, "method");
    } else if (map.contains("response")) {
        message.kind = MessageKind::response;
        message.id = idMember(map, "response");
        const std::string status = textMember(map, "status");
        if (status == "error") {
            message.failed = true;
            message.error = textMember(map, "error");
        } else if (status != "ok") {
            throw MalformedMessage("unknown response status");
        }
    } else {
        message.kind = MessageKind::event;
        message.name = textMember(map, "event");
    }
}

std::size_t descriptorCount(const json& map) {
    const json& value = member(map, "descriptors");
    // An absent count means no descriptors, which matches envelope leaving the key out for 0.
    if (value.is_null())
        return 0;
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > maxMessageDescriptors)
        throw MalformedMessage("bad descriptor count");
    return value.get<std::size_t>();
}

// The MessagePack reader recurses once per level of nesting, so a frame of
// nested one-element arrays would overflow the stack. This pass refuses deep
// nesting before anything is built; it recurses no deeper than it allows.
class NestingLimit : public json::json_sax_t {
public:
    static constexpr std::size_t maxDepth = 64;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // The level is counted before the test, so a refused 65th level leaves depth_ at 65. Returning
    // false stops the parse there, and tooDeep() can still tell this refusal from broken input.
    bool start_object(std::size_t) override { return ++depth_ <= maxDepth; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_ <= maxDepth; }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool tooDeep() const { return depth_ > maxDepth; }

private:
    std::size_t depth_ = 0;
};

} // namespace

std::vector<std::uint8_t> encodeFrame(const Message& message) {
    return encodeFrame(message, message.descriptors.size());
}

// Takes the count apart from the message, for descriptors that are not in message.descriptors. The
// count only goes into the map; the descriptors themselves have to be sent along with the frame.
std::vector<std::uint8_t> encodeFrame(const Message& message, std::size_t passedDescriptors) {
    if (passedDescriptors > maxMessageDescriptors)
        throw MalformedMessage("too many descriptors for one message");
    // The header starts as zero bytes because the payload size is known only after to_msgpack has
    // appended to the same vector.
    std::vector<std::uint8_t> frame(frameHeaderBytes);
    json::to_msgpack(envelope(message, passedDescriptors), frame);
    const std::size_t payload = frame.size() - frameHeaderBytes;
    if (payload > maxMessagePayloadBytes)
        throw MalformedMessage("message larger than " + std::to_string(maxMessagePayloadBytes) + " bytes");
    // The length goes lowest byte first, whatever the byte order of the processor: 300 is 0x012C
    // and is stored as 0x2C, 0x01, then zeros. next() reads it the same way.
    for (std::size_t i = 0; i < frameHeaderBytes; ++i)
        frame[i] = std::uint8_t(payload >> (8 * i));
    return frame;
}

Message decodePayload(std::span<const std::uint8_t> payload, std::deque<UniqueFd>& descriptors) {
    NestingLimit limit;
    // The limit has to run before from_msgpack, which does the recursion it guards against. The
    // last argument makes bytes left over after the value an error too.
    const bool wellFormed =
        json::sax_parse(payload.begin(), payload.end(), &limit, json::input_format_t::msgpack, true);
    if (limit.tooDeep())
        throw MalformedMessage("nested deeper than " + std::to_string(NestingLimit::maxDepth) + " levels");
    if (!wellFormed)
        throw MalformedMessage("payload is not MessagePack");
    // With exceptions off, a parse failure comes back as a discarded value, so it ends in
    // MalformedMessage like the other refusals.
    json map = json::from_msgpack(payload.begin(), payload.end(), true, false);
    if (map.is_discarded())
        throw MalformedMessage("payload is not MessagePack");
    if (!map.is_object())
        throw MalformedMessage("payload is not a map");
    Message message;
    readKind(map, message);
    if (auto body = map.find("body"); body != map.end())
        message.body = std::move(*body);
    const std::size_t count = descriptorCount(map);
    // Checked before any descriptor is taken, so a refused message leaves the queue as it was.
    if (count > descriptors.size())
        throw MalformedMessage("fewer descriptors arrived than the message declares");
    for (std::size_t i = 0; i < count; ++i) {
        message.descriptors.push_back(std::move(descriptors.front()));
        descriptors.pop_front();
    }
    return message;
}

void FrameDecoder::append(std::span<const std::uint8_t> bytes) {
    // next() leaves the buffer in this state when decodePayload throws on the last frame, since it
    // moves start_ past a frame before decoding it.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameDecoder::appendDescriptor(UniqueFd descriptor) {
    // Bounds the open descriptors a peer can pile up without sending frames that claim them.
    // Several messages' worth may wait, since descriptors can arrive before their frames are
    // complete.
    if (descriptors_.size() >= maxMessageDescriptors * 4)
        throw MalformedMessage("descriptors sent without messages");
    descriptors_.push_back(std::move(descriptor));
}

// Gives at most one message, while one append may complete several, so callers repeat it until it
// returns nothing. An incomplete frame leaves start_ alone, and its header is read again next
// time.
std::optional<Message> FrameDecoder::next() {
    const std::size_t available = buffer_.size() - start_;
    if (available < frameHeaderBytes)
        return std::nullopt;
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < frameHeaderBytes; ++i)
        length |= std::uint32_t(buffer_[start_ + i]) << (8 * i);
    // Judged from the header alone, so an oversized frame is refused before its bytes are
    // gathered. Zero is refused because even an empty map takes one byte.
    if (length == 0 || length > maxMessagePayloadBytes)
        throw MalformedMessage("frame declares " + std::to_string(length) + " bytes (at most " +
                               std::to_string(maxMessagePayloadBytes) + ")");
    if (available < frameHeaderBytes + length)
        return std::nullopt;
    std::span<const std::uint8_t> payload(buffer_.data() + start_ + frameHeaderBytes, length);
    start_ += frameHeaderBytes + length;
    // The payload points into buffer_, so the buffer may be cleared or shifted only after this
    // call.
    Message message = decodePayload(payload, descriptors_);
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    return message;
}

} // namespace ostrel::platform::service
