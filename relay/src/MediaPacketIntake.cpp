#include "MediaPacketIntake.hpp"

#include <array>
#include <stdexcept>

namespace ostrel::relay {

ReadOutcome DescriptorInput::readFully(void* buffer, std::size_t count) {
    return relay::readFully(descriptor, buffer, count);
}

void receiveMediaPackets(PacketInput& input, PacketDispatch& dispatch, std::uint8_t* payloadBuffer) {
    std::array<std::uint8_t, mediaPacketHeaderSize> headerBytes{};
    for (;;) {
        // The host ends a run by closing our input between packets; a header
        // cut short or a failed read there ends the run the same way.
        if (input.readFully(headerBytes.data(), headerBytes.size()) != ReadOutcome::complete)
            return;
        const MediaPacketHeader header = decodeMediaPacketHeader(headerBytes);
        if (!isValidMediaPacketHeader(header))
            throw std::runtime_error("Invalid media packet");
        if (input.readFully(payloadBuffer, header.length) != ReadOutcome::complete)
            throw std::runtime_error("Incomplete media packet");

        const auto kind = static_cast<PacketKind>(header.kind);
        const bool accepted = kind == PacketKind::video
                                  ? dispatch.video(payloadBuffer)
                                  : dispatch.audio(reinterpret_cast<const AudioFrame*>(payloadBuffer),
                                                   header.length / audioBytesPerFrame);
        dispatch.acknowledge(kind, accepted);
    }
}

} // namespace ostrel::relay
