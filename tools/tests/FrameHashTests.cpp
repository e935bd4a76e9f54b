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
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < width * 4; ++i)
            bytes[y * bytesPerRow + i] = static_cast<std::uint8_t>(y * 7 + i * 13);
    return bytes;
}

TEST(FrameHashTest, IsXxh3OfThePixelsWhateverThePadding) {
    const auto unpadded = picture(width * 4, 0);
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
    bytes[bytes.size() - 1] ^= 1; // the last byte of the last row
    EXPECT_NE(frameHash(view), before);
}

TEST(FrameHashTest, TextIsSixteenHexDigits) {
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
        bytes[y * bytesPerRow + width * 4 + 1] = 9; // padding
    }
    EXPECT_TRUE(isBlackFrame(view));
    bytes[(height - 1) * bytesPerRow + (width - 1) * 4 + 2] = 1; // red of the last pixel
    EXPECT_FALSE(isBlackFrame(view));
}

} // namespace
} // namespace ostrel::tools
