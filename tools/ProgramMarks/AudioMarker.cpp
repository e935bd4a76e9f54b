/*
 * Packs a program position and a host time into eight float samples and recovers them. Both
 * directions split the numbers into 16-bit parts, highest first, so the sample order in write and
 * read must stay the same.
 */
#include "AudioMarker.hpp"

#include <cmath>

namespace ostrel::tools {

namespace {

constexpr float partScale = 65536.0f;

// For example, 0x8000 becomes 32768 / 65536 = 0.5.
float part(std::uint64_t value, int shift) {
    return static_cast<float>((value >> shift) & 0xFFFF) / partScale;
}

// The 16-bit part a sample carries, if it carries one exactly.
std::optional<std::uint64_t> partOf(float sample) {
    const float scaled = sample * partScale;
    // Written as a negated range test so that NaN, which fails every comparison, is rejected
    // before the cast. A fractional result means the sample was not made by part().
    if (!(scaled >= 0.0f && scaled < partScale) || scaled != std::floor(scaled))
        return std::nullopt;
    return static_cast<std::uint64_t>(scaled);
}

} // namespace

void AudioMarker::write(float* samples) const {
    samples[0] = 1.0f;
    samples[1] = -1.0f;
    samples[2] = part(position, 16);
    samples[3] = part(position, 0);
    samples[4] = part(hostTime, 48);
    samples[5] = part(hostTime, 32);
    samples[6] = part(hostTime, 16);
    samples[7] = part(hostTime, 0);
}

std::optional<AudioMarker> AudioMarker::read(const float* samples) {
    if (samples[0] != 1.0f || samples[1] != -1.0f)
        return std::nullopt;
    std::uint64_t parts[6];
    for (int i = 0; i < 6; ++i) {
        const auto value = partOf(samples[2 + i]);
        // One sample that is no exact part rejects the whole marker, even after a matching
        // signature.
        if (!value)
            return std::nullopt;
        parts[i] = *value;
    }
    AudioMarker marker;
    marker.position = static_cast<std::uint32_t>(parts[0] << 16 | parts[1]);
    marker.hostTime = parts[2] << 48 | parts[3] << 32 | parts[4] << 16 | parts[5];
    return marker;
}

} // namespace ostrel::tools
