// The stamp a test source writes into a program frame so that a reader at the
// other end of the pipeline can tell which frame it received and when it was
// written: the host time of the write and a sequence number.
//
// The code, in row 0 from pixel 0 on, one bit per pixel, most significant bit
// first:
//
//   pixels   0..31   magic 0x4F535452 ("OSTR")
//   pixels  32..95   sequence number (64 bits)
//   pixels  96..159  host time in nanoseconds (64 bits, CLOCK_MONOTONIC)
//   pixels 160..191  check value: the low 32 bits of XXH3-64 over the 16
//                    bytes of sequence and host time, big-endian
//
// A 1 bit is a white pixel (B = G = R = 255), a 0 bit a black one
// (B = G = R = 0); alpha is 255 either way. Full-scale pixels survive BGRA
// unchanged and any mild processing; decoding reads a channel below 64 as 0
// and above 191 as 1 and refuses the frame when a channel lies between, when
// the three colour channels disagree, when the magic is absent or when the
// check value does not match. A black frame, a foreign picture or a stamp with
// a damaged bit therefore decodes to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "FrameView.hpp"

namespace ostrel::tools {

struct FrameStamp {
    std::uint64_t sequence = 0;
    std::uint64_t hostTime = 0; // nanoseconds

    bool operator==(const FrameStamp&) const = default;
};

inline constexpr std::uint32_t frameStampMagic = 0x4F535452;
// Pixels of row 0 the stamp occupies.
inline constexpr std::size_t frameStampPixels = 32 + 64 + 64 + 32;

// Writes the stamp into the first pixels of row 0 of a BGRA frame at
// least frameStampPixels wide.
void encodeFrameStamp(const FrameStamp& stamp, std::uint8_t* firstRow);

// Reads the stamp back from row 0 of a frame; nothing when the frame carries
// no valid stamp or is too narrow to hold one.
std::optional<FrameStamp> decodeFrameStamp(const FrameView& frame);

// The host clock in nanoseconds: CLOCK_MONOTONIC, the same in every process
// of the machine.
std::uint64_t hostTimeNow();

} // namespace ostrel::tools
