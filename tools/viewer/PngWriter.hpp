// Snapshots: a BGRA frame written as an 8-bit RGB PNG through libpng.
// Alpha is left out on purpose: the camera's black frames are all zero
// bytes, alpha included, and would show as fully transparent pictures.
#pragma once

#include <FrameView.hpp>

#include <string>

namespace ostrel::tools {

// Throws std::runtime_error with libpng's message when the file cannot be
// written.
void writePng(const std::string& path, const FrameView& bgraFrame);

} // namespace ostrel::tools
