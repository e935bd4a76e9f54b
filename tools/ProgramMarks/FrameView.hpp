// A BGRA frame's pixels as a reader sees them: rows may be padded, so a row
// starts every bytesPerRow bytes and only its first width * 4 bytes are
// pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::tools {

struct FrameView {
    const std::uint8_t* base = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytesPerRow = 0;

    const std::uint8_t* row(std::size_t y) const { return base + y * bytesPerRow; }
    std::size_t pixelBytesPerRow() const { return width * 4; }
    bool valid() const { return base != nullptr && bytesPerRow >= pixelBytesPerRow(); }
};

} // namespace ostrel::tools
