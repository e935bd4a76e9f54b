/*
 * Converts media packet headers between their 12 wire bytes and a struct, and decides which
 * headers are acceptable. Numbers are handled byte by byte, so neither the machine's byte order
 * nor alignment matters. Decoding checks nothing: a header has to pass isValidMediaPacketHeader()
 * before its kind or length is relied on.
 */
#include "MediaPacket.hpp"

namespace ostrel::relay {
namespace {

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
    // Each byte is widened before its shift; otherwise it would be promoted to signed int, where a
    // top byte of 0x80 or more does not fit after a shift by 24. Bytes 00 10 00 00 give 0x1000, or
    // 4,096.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void storeLittleEndian32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

MediaPacketHeader decodeMediaPacketHeader(const std::array<std::uint8_t, mediaPacketHeaderSize>& bytes) {
    MediaPacketHeader header{};
    for (std::size_t i = 0; i < header.magic.size(); ++i)
        header.magic[i] = bytes[i];
    header.kind = littleEndian32(&bytes[4]);
    header.length = littleEndian32(&bytes[8]);
    return header;
}

std::array<std::uint8_t, mediaPacketHeaderSize> encodeMediaPacketHeader(PacketKind kind,
                                                                        std::uint32_t length) {
    std::array<std::uint8_t, mediaPacketHeaderSize> bytes{};
    for (std::size_t i = 0; i < mediaPacketMagic.size(); ++i)
        bytes[i] = mediaPacketMagic[i];
    storeLittleEndian32(&bytes[4], static_cast<std::uint32_t>(kind));
    storeLittleEndian32(&bytes[8], length);
    return bytes;
}

bool isValidMediaPacketHeader(const MediaPacketHeader& header) {
    if (header.magic != mediaPacketMagic)
        return false;
    switch (header.kind) {
    case static_cast<std::uint32_t>(PacketKind::video):
        return header.length == videoPayloadBytes;
    case static_cast<std::uint32_t>(PacketKind::audio):
        // The remainder test alone would let a length of 0 through, so the lower bound refuses it.
        // The upper bound keeps the payload within payloadBufferBytes.
        return header.length >= programMicrophone.format.bytesPerFrame() &&
               header.length <= largestAudioPayloadBytes &&
               header.length % programMicrophone.format.bytesPerFrame() == 0;
    default:
        return false;
    }
}

} // namespace ostrel::relay
