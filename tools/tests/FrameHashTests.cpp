/*
 * Checks frame hashing and black-frame detection on pictures built in memory with four bytes per
 * pixel. The hash tests compare frameHash with an XXH3 value computed directly over tightly packed
 * rows, so row padding must not enter the hash. The black-frame tests start from zeroed buffers
 * and set single bytes to find out which of them count. The views point into the test's own
 * vectors, so a change to a vector shows through an existing view.
 */
#include <FrameHash.hpp>

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

constexpr std::size_t width = 1280;
constexpr std::size_t height = 720;

// A picture whose every byte depends on its place, written with the given
// row stride; the padding bytes get `padding`.
std::vector<std::uint8_t> picture(std::size_t bytesPerRow, std::uint8_t padding) {
    std::vector<std::uint8_t> bytes(bytesPerRow * height, padding);
    // Bytes wrap at 256: row 0, byte 20 is 260 and is stored as 4; row 1, byte 2 is 7 + 26 = 33. A
    // row read from the wrong offset therefore gives other bytes.
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < width * 4; ++i)
            bytes[y * bytesPerRow + i] = static_cast<std::uint8_t>(y * 7 + i * 13);
    return bytes;
}

TEST(FrameHashTest, IsXxh3OfThePixelsWhateverThePadding) {
    const auto unpadded = picture(width * 4, 0);
    // The reference covers 1280 * 4 * 720 = 3,686,400 bytes with no gaps.
    const std::uint64_t expected = XXH3_64bits(unpadded.data(), unpadded.size());
    const struct {
        std::string name;
        std::size_t bytesPerRow;
        std::uint8_t padding;
    } cases[] = {
        {"no padding", width * 4, 0},
        {"64 bytes of zero padding", width * 4 + 64, 0},
        {"64 bytes of other padding", width * 4 + 64, 0xEE},
        {"one pixel of padding", width * 4 + 4, 0x11},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto bytes = picture(test.bytesPerRow, test.padding);
        EXPECT_EQ(frameHash(FrameView{bytes.data(), width, height, test.bytesPerRow}), expected);
    }
}

TEST(FrameHashTest, ChangesWithAnyPixelByte) {
    auto bytes = picture(width * 4, 0);
    const FrameView view{bytes.data(), width, height, width * 4};
    const std::uint64_t before = frameHash(view);
    // This byte is the alpha of the last pixel, so a hash that skipped alpha or stopped early
    // would not change.
    bytes[bytes.size() - 1] ^= 1; // the last byte of the last row
    EXPECT_NE(frameHash(view), before);
}

TEST(FrameHashTest, TextIsSixteenHexDigits) {
    // Small values keep their leading zeros, and letters are lower case.
    EXPECT_EQ(frameHashText(0), "0000000000000000");
    EXPECT_EQ(frameHashText(0x0123456789abcdefULL), "0123456789abcdef");
    EXPECT_EQ(frameHashText(~0ULL), "ffffffffffffffff");
}

TEST(FrameHashTest, BlackMeansColourChannelsZeroWhateverAlphaAndPadding) {
    const std::size_t bytesPerRow = width * 4 + 8;
    std::vector<std::uint8_t> bytes(bytesPerRow * height, 0);
    const FrameView view{bytes.data(), width, height, bytesPerRow};
    EXPECT_TRUE(isBlackFrame(view));
    for (std::size_t y = 0; y < height; ++y) {
        bytes[y * bytesPerRow + 3] = 255;           // alpha
        // Rows are 5,128 bytes and pixels end at 5,120, so this is the second padding byte.
        bytes[y * bytesPerRow + width * 4 + 1] = 9; // padding
    }
    EXPECT_TRUE(isBlackFrame(view));
    bytes[(height - 1) * bytesPerRow + (width - 1) * 4 + 2] = 1; // red of the last pixel
    EXPECT_FALSE(isBlackFrame(view));
}

// The single nonzero byte sits in the last of three rows. Width 7 leaves one pixel over for code
// that takes pixels in pairs, and width 1 has no pair at all.
TEST(FrameHashTest, AnyColourChannelOfAnyPixelMakesAFrameNotBlack) {
    const struct {
        std::string name;
        std::size_t width;
        std::size_t x;
        std::size_t channel; // 0 blue, 1 green, 2 red, 3 alpha
        bool black;
    } cases[] = {
        {"blue of the first pixel", 8, 0, 0, false},
        {"green of an odd pixel", 8, 3, 1, false},
        {"red of the last pixel", 8, 7, 2, false},
        {"alpha alone", 8, 5, 3, true},
        {"red of the last pixel of an odd width", 7, 6, 2, false},
        {"blue of the last pixel of an odd width", 7, 6, 0, false},
        {"alpha of the last pixel of an odd width", 7, 6, 3, true},
        {"one pixel wide", 1, 0, 1, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::size_t rows = 3;
        const std::size_t bytesPerRow = test.width * 4 + 4;
        std::vector<std::uint8_t> bytes(bytesPerRow * rows, 0);
        // For width 7, pixel 6, red: rows are 32 bytes, so the index is 64 + 24 + 2 = 90. The
        // value 1 is the smallest that differs from black.
        bytes[2 * bytesPerRow + test.x * 4 + test.channel] = 1; // in the last row
        EXPECT_EQ(isBlackFrame(FrameView{bytes.data(), test.width, rows, bytesPerRow}), test.black);
    }
}

} // namespace
} // namespace ostrel::tools
