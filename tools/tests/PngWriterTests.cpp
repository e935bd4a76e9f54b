/*
 * Checks the PNG writer by writing small BGRA pictures to a temporary folder and reading them back
 * through libpng. The file must hold colour without alpha, with the channels in the right order
 * and the row padding left out. A path that cannot be written must raise an error that names it.
 * The fixture makes a new folder before each test and removes it afterwards.
 */
#include <PngWriter.hpp>

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace ostrel::tools {
namespace {

class PngWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-png-XXXXXX";
        // mkdtemp fills in the pattern in place, and folder is set from it only on success. A
        // failed ASSERT here keeps the test body from running.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Reads a PNG back through libpng as 8-bit RGBA, whatever it holds.
    static std::vector<std::uint8_t> readRgba(const std::string& path, png_uint_32& width,
                                              png_uint_32& height, png_uint_32& fileFormat) {
        png_image image;
        // libpng's simplified reading needs a zeroed structure with the version set before the
        // first call.
        std::memset(&image, 0, sizeof(image));
        image.version = PNG_IMAGE_VERSION;
        EXPECT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
        // Saved first, because the next line replaces the file's own format with the one wanted
        // for the pixels. The tests need the original to see whether the file has alpha.
        fileFormat = image.format;
        image.format = PNG_FORMAT_RGBA;
        // The size depends on the format just set, so the buffer can be made only after that. The
        // stride 0 in the next call means rows without padding.
        std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
        EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
        width = image.width;
        height = image.height;
        return pixels;
    }

    std::string folder;
};

TEST_F(PngWriterTest, WritesBgraAsRgbAndReadsBack) {
    // 3 x 2 pixels with 8 bytes of padding per row, alpha deliberately 0.
    constexpr std::size_t width = 3;
    constexpr std::size_t height = 2;
    constexpr std::size_t bytesPerRow = width * 4 + 8;
    // Padding keeps the value 0xAB, so bytes taken from it by mistake would show up as wrong
    // colours.
    std::vector<std::uint8_t> bgra(bytesPerRow * height, 0xAB);
    const std::uint8_t colours[height][width][3] = {
        {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},    // red, green, blue as RGB
        {{10, 20, 30}, {255, 255, 255}, {0, 0, 0}}, // a grey-blue, white, black
    };
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = bgra.data() + y * bytesPerRow + x * 4;
            // The table is in RGB and the picture in BGRA, so red and blue change places: 10, 20,
            // 30 is stored as 30, 20, 10, 0. Pixel 1 of row 1 starts at byte 20 + 4 = 24.
            pixel[0] = colours[y][x][2];
            pixel[1] = colours[y][x][1];
            pixel[2] = colours[y][x][0];
            pixel[3] = 0;
        }
    const std::string path = folder + "/small.png";
    writePng(path, FrameView{bgra.data(), width, height, bytesPerRow});

    png_uint_32 readWidth = 0, readHeight = 0, fileFormat = 0;
    const auto rgba = readRgba(path, readWidth, readHeight, fileFormat);
    EXPECT_EQ(readWidth, width);
    EXPECT_EQ(readHeight, height);
    // fileFormat describes the file itself; the pixels read back always have an alpha channel
    // because the helper asks for one.
    EXPECT_EQ(fileFormat & PNG_FORMAT_FLAG_ALPHA, 0u) << "no alpha channel in the file";
    EXPECT_NE(fileFormat & PNG_FORMAT_FLAG_COLOR, 0u);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            // Rows read back are packed, so the stride is width * 4 = 12 here and not the 20 of
            // the source.
            const std::uint8_t* pixel = rgba.data() + (y * width + x) * 4;
            SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
            EXPECT_EQ(pixel[0], colours[y][x][0]);
            EXPECT_EQ(pixel[1], colours[y][x][1]);
            EXPECT_EQ(pixel[2], colours[y][x][2]);
            // The source alpha was 0. The file stores none, so libpng fills in 255.
            EXPECT_EQ(pixel[3], 255) << "opaque";
        }
}

TEST_F(PngWriterTest, AnUnwritablePathThrowsWithThePath) {
    // 2 x 2 pixels at 8 bytes per row fill these 16 bytes exactly, which leaves the path as the
    // only obstacle.
    std::vector<std::uint8_t> bgra(4 * 4, 0);
    const std::string path = folder + "/missing/folder/frame.png";
    try {
        writePng(path, FrameView{bgra.data(), 2, 2, 8});
        // Reached only if writePng returns normally. An exception not derived from runtime_error
        // passes the handler and fails the test as well.
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace ostrel::tools
