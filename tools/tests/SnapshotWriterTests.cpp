// The viewer's background snapshot writer with its real thread (run under
// ThreadSanitizer too): nothing queued is lost, and each file holds the
// pixels as they were when queued, although the caller reuses its memory.
#include <SnapshotWriter.hpp>

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

// The first pixel of a PNG as RGB.
std::vector<std::uint8_t> firstPixel(const std::string& path) {
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0)
        return {};
    return {pixels[0], pixels[1], pixels[2]};
}

TEST(SnapshotWriter, WritesEverySnapshotQueuedWithThePixelsItHadThen) {
    char pattern[] = "/tmp/ostrel-snapshots-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    constexpr std::size_t width = 64, height = 36, bytesPerRow = width * 4 + 16;
    std::vector<std::uint8_t> frame(bytesPerRow * height);
    constexpr int count = 8;
    {
        SnapshotWriter writer;
        for (int n = 0; n < count; ++n) {
            // BGRA: blue n, green 2n, red 3n; the same memory for every frame.
            for (std::size_t y = 0; y < height; ++y)
                for (std::size_t x = 0; x < width; ++x) {
                    std::uint8_t* pixel = frame.data() + y * bytesPerRow + x * 4;
                    pixel[0] = std::uint8_t(n), pixel[1] = std::uint8_t(2 * n),
                    pixel[2] = std::uint8_t(3 * n);
                }
            // One that cannot be written is reported and does not stop the rest.
            const std::string path =
                n == 3 ? folder + "/missing/frame.png" : folder + "/frame-" + std::to_string(n) + ".png";
            writer.write(path, FrameView{frame.data(), width, height, bytesPerRow});
        }
        EXPECT_EQ(writer.finish(), std::uint64_t(count - 1));
    }
    for (int n = 0; n < count; ++n) {
        if (n == 3)
            continue;
        SCOPED_TRACE("snapshot " + std::to_string(n));
        const std::vector<std::uint8_t> expected{std::uint8_t(3 * n), std::uint8_t(2 * n), std::uint8_t(n)};
        EXPECT_EQ(firstPixel(folder + "/frame-" + std::to_string(n) + ".png"), expected);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace ostrel::tools
