#include "MediaPacketIntake.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ostrel::relay {
namespace {

// Tight rows are one block, read in as few calls as the pipe allows; padded
// rows are read one by one, each to the start of its row, leaving the padding
// as the buffer's owner had it.
ReadOutcome readVideoPayload(PacketInput& input, const VideoFrameDestination& destination) {
    if (destination.bytesPerRow == programVideoFormat.bytesPerRow())
        return input.readFully(destination.rows, programVideoFormat.frameBytes());
    for (std::size_t row = 0; row < programVideoFormat.height; ++row) {
        const ReadOutcome outcome = input.readFully(destination.rows + row * destination.bytesPerRow,
                                                    programVideoFormat.bytesPerRow());
        if (outcome != ReadOutcome::complete)
            return outcome;
    }
    return ReadOutcome::complete;
}

// A dropped frame's payload still has to leave the input, so that the next
// header is where the host put it.
ReadOutcome discardPayload(PacketInput& input, std::size_t count, std::uint8_t* scratch) {
    while (count > 0) {
        const std::size_t piece = std::min(count, payloadBufferBytes);
        const ReadOutcome outcome = input.readFully(scratch, piece);
        if (outcome != ReadOutcome::complete)
            return outcome;
        count -= piece;
    }
    return ReadOutcome::complete;
}

bool receiveVideo(PacketInput& input, PacketDispatch& dispatch, std::uint8_t* payloadBuffer) {
    const VideoFrameDestination destination = dispatch.videoDestination();
    if (destination.rows == nullptr) {
        if (discardPayload(input, videoPayloadBytes, payloadBuffer) != ReadOutcome::complete)
            throw std::runtime_error("Incomplete media packet");
        return false;
    }
    if (readVideoPayload(input, destination) != ReadOutcome::complete) {
        dispatch.abandonVideo();
        throw std::runtime_error("Incomplete media packet");
    }
    return dispatch.video();
}

bool receiveAudio(PacketInput& input, PacketDispatch& dispatch, std::uint8_t* payloadBuffer,
                  std::uint32_t length) {
    if (input.readFully(payloadBuffer, length) != ReadOutcome::complete)
        throw std::runtime_error("Incomplete media packet");
    return dispatch.audio(reinterpret_cast<const AudioFrame*>(payloadBuffer),
                          length / programMicrophone.format.bytesPerFrame());
}

} // namespace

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

        const auto kind = static_cast<PacketKind>(header.kind);
        const bool accepted = kind == PacketKind::video
                                  ? receiveVideo(input, dispatch, payloadBuffer)
                                  : receiveAudio(input, dispatch, payloadBuffer, header.length);
        dispatch.acknowledge(kind, accepted);
    }
}

} // namespace ostrel::relay
