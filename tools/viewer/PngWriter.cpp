/*
 * Converts a BGRA frame to packed RGB, dropping alpha, and writes it as a PNG, throwing if libpng
 * reports failure.
 */
#include "PngWriter.hpp"

#include <png.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace ostrel::tools {

void writePng(const std::string& path, const FrameView& bgraFrame) {
    // libpng's simplified interface reports errors in the image structure
    // instead of through longjmp, which would skip C++ destructors.
    std::vector<std::uint8_t> rgb(bgraFrame.width * bgraFrame.height * 3);
    std::uint8_t* out = rgb.data();
    for (std::size_t y = 0; y < bgraFrame.height; ++y) {
        // Fetched anew for each row because rows may end in padding; out runs on without a gap.
        const std::uint8_t* pixel = bgraFrame.row(y);
        for (std::size_t x = 0; x < bgraFrame.width; ++x, pixel += 4, out += 3) {
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
        }
    }
    png_image image;
    // libpng expects the structure zeroed and its version set before use.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(bgraFrame.width);
    image.height = static_cast<png_uint_32>(bgraFrame.height);
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows are tightly packed.
    const bool written = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
    const std::string message = image.message;
    png_image_free(&image);
    if (!written)
        throw std::runtime_error("Cannot write " + path + ": " + message);
}

} // namespace ostrel::tools
