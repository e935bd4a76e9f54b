// Builds media packet byte streams for the bridge's tests.
#pragma once

#include "MediaPacket.hpp"

#include <Ostrel/Shared.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ostrel::relay::test {

using Bytes = std::vector<std::uint8_t>;

inline void appendHeader(Bytes& stream, std::uint32_t kind, std::uint32_t length,
                         std::array<std::uint8_t, 4> magic = mediaPacketMagic) {
    auto header = encodeMediaPacketHeader(static_cast<PacketKind>(kind), length);
    std::memcpy(header.data(), magic.data(), magic.size());
    stream.insert(stream.end(), header.begin(), header.end());
}

// A video frame whose every row says which frame and row it is.
inline Bytes videoFrame(std::uint8_t seed) {
    Bytes frame(programVideoFormat.frameBytes());
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(seed + i / programVideoFormat.bytesPerRow() * 7 + i % 251);
    return frame;
}

inline void appendVideo(Bytes& stream, std::uint8_t seed) {
    appendHeader(stream, 1, videoPayloadBytes);
    const Bytes frame = videoFrame(seed);
    stream.insert(stream.end(), frame.begin(), frame.end());
}

// `frames` audio frames whose samples are first, first + 1, ... (left) and their negatives (right).
inline void appendAudio(Bytes& stream, std::uint32_t frames, float first = 1.0f) {
    appendHeader(stream, 2, frames * static_cast<std::uint32_t>(programMicrophone.format.bytesPerFrame()));
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float samples[2] = {first + static_cast<float>(i), -(first + static_cast<float>(i))};
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples);
        stream.insert(stream.end(), bytes, bytes + sizeof samples);
    }
}

} // namespace ostrel::relay::test
