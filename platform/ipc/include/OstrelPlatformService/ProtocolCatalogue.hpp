// Every message the machine's protocol declares, in one list: its name, how
// it travels, an example body, and its body's decoder. The fuzzer decodes
// any message's body through it and takes its seeds from the examples; a
// test checks that every example decodes and that the seeds cover the list.
//
// Threads: any thread (the list is built once, on first use).
#pragma once

#include <OstrelPlatformService/Message.hpp>

#include <functional>
#include <string_view>
#include <vector>

namespace ostrel::platform::service::protocol {

struct DeclaredMessage {
    std::string_view name;
    // A method travels as a request; an event, and a call's question, as an event.
    MessageKind kind = MessageKind::request;
    nlohmann::json example;
    // Descriptors that travel with it.
    std::size_t descriptors = 0;
    // Throws std::invalid_argument (or nlohmann::json's type_error, where a
    // member has the wrong type) as the receiver's decoder does.
    std::function<void(const nlohmann::json& body)> decode;
};

const std::vector<DeclaredMessage>& declaredMessages();

// Decodes the body of `message` with every decoder its name and kind have
// (a name may be a method and a call's question at once). False when the
// protocol declares no such message.
bool decodeDeclaredBody(const Message& message);

} // namespace ostrel::platform::service::protocol
