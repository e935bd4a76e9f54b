// What a frame's pixels are, independently of how its rows are padded: the
// hash that a writer and a reader of the same picture agree on, and whether
// the picture is black.
#pragma once

#include "FrameView.hpp"

#include <cstdint>
#include <string>

namespace ostrel::tools {

// XXH3-64 over the pixel bytes of every row, top row first, without the
// padding at the end of each row: the same value as XXH3-64 over the frame
// written without padding.
std::uint64_t frameHash(const FrameView& frame);

// The hash as 16 lower-case hexadecimal digits, as logs carry it.
std::string frameHashText(std::uint64_t hash);

// True when every pixel's blue, green and red are 0 (alpha is not looked at).
bool isBlackFrame(const FrameView& frame);

} // namespace ostrel::tools
