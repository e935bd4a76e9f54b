// The media packet format on the bridge's standard input: a 12-byte header
// ("OST1", the kind and the payload length, both unsigned 32-bit
// little-endian), then the payload. No stream header, alignment, checksum or
// timestamp.
#pragma once

#include <Ostrel/Shared.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::relay {

enum class PacketKind : std::uint32_t {
    video = 1, // one program video frame
    audio = 2, // 1 to 4,096 program audio frames
};

inline constexpr std::size_t mediaPacketHeaderSize = 12;
inline constexpr std::array<std::uint8_t, 4> mediaPacketMagic = {'O', 'S', 'T', '1'};
inline constexpr std::uint32_t videoPayloadBytes =
    static_cast<std::uint32_t>(programVideoFormat.frameBytes());
inline constexpr std::uint32_t largestAudioPayloadBytes = 4'096 * programMicrophone.format.bytesPerFrame();
// The bridge's one payload buffer holds the largest audio payload; video is
// read straight into the camera's pixel buffers instead.
inline constexpr std::size_t payloadBufferBytes = largestAudioPayloadBytes;

struct MediaPacketHeader {
    std::array<std::uint8_t, 4> magic;
    std::uint32_t kind;
    std::uint32_t length;
};

MediaPacketHeader decodeMediaPacketHeader(const std::array<std::uint8_t, mediaPacketHeaderSize>& bytes);
std::array<std::uint8_t, mediaPacketHeaderSize> encodeMediaPacketHeader(PacketKind kind,
                                                                        std::uint32_t length);

// True for "OST1" with either a video frame's exact length or a whole number
// of audio frames between 1 and 4,096.
bool isValidMediaPacketHeader(const MediaPacketHeader& header);

} // namespace ostrel::relay
