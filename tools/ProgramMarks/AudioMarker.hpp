// The audio marker: a few frames that a program's audio can carry so that a
// recorder knows which program sample it hears and when it was written. The
// loopback is bit-exact, so the marker's values arrive unchanged.
//
// A marker is 4 stereo frames of 32-bit float:
//
//   frame 0   left +1.0, right -1.0 (the signature; a tone below full scale
//             never holds exactly these values on both channels)
//   frame 1   left and right: bits 31..16 and 15..0 of the program position
//   frame 2   left and right: bits 63..48 and 47..32 of the host time (ns)
//   frame 3   left and right: bits 31..16 and 15..0 of the host time
//
// Each 16-bit part n is the sample n / 65536 (exact in 32-bit float). The
// program position is the marker's first frame counted from the program's
// first audio frame; the host time is when the writer wrote it (the
// machine's monotonic clock, the same in every process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel::tools {

struct AudioMarker {
    static constexpr std::size_t frames = 4;

    std::uint32_t position = 0;
    std::uint64_t hostTime = 0;

    // Writes the marker's 4 frames (8 samples) at `samples`.
    void write(float* samples) const;
    // The marker whose first frame is at `samples`, if there is one; reads
    // 4 frames.
    static std::optional<AudioMarker> read(const float* samples);
};

} // namespace ostrel::tools
