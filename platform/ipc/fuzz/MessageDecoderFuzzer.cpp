// Feeds arbitrary bytes, cut at arbitrary places, to the service's frame
// decoder, as a hostile process could. Every input must end in whole
// messages or MalformedMessage: nothing else thrown, no crash, no leak.
// The body of every whole message that the protocol declares goes through
// its declared decoders, which end in their body or their documented
// error (std::invalid_argument, or the JSON library's type error for a
// member of the wrong type).
#include <OstrelPlatformService/MessageCodec.hpp>
#include <OstrelPlatformService/ProtocolCatalogue.hpp>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

using namespace ostrel::platform::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first byte says how many descriptors arrived with the bytes, the
    // second how large the pieces are in which the bytes come.
    const std::size_t descriptors = data[0] % 4;
    const std::size_t piece = 1 + data[1];
    data += 2;
    size -= 2;
    FrameDecoder decoder;
    try {
        for (std::size_t i = 0; i < descriptors; ++i)
            decoder.appendDescriptor(UniqueFd(::memfd_create("fuzz", MFD_CLOEXEC)));
        for (std::size_t offset = 0; offset < size; offset += piece) {
            decoder.append({data + offset, std::min(piece, size - offset)});
            while (auto message = decoder.next()) {
                // A decoded message must encode again within the limits.
                if (message->descriptors.size() > maxMessageDescriptors)
                    __builtin_trap();
                (void)encodeFrame(*message);
                try {
                    (void)protocol::decodeDeclaredBody(*message);
                } catch (const std::invalid_argument&) {
                } catch (const nlohmann::json::type_error&) {
                }
            }
        }
    } catch (const MalformedMessage&) {
    }
    return 0;
}
