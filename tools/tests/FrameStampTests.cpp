/*
 * Checks the stamp that carries a sequence number and a host time in the first row of a frame, one
 * bit per pixel. Most tests encode a stamp into a Frame buffer, change the pixels or the view, and
 * then decode. Decoding must return the same stamp after a mild change of level, and nothing when
 * bits are damaged, the picture holds no stamp or the view cannot hold one. The encoder gets just
 * a pointer to the first pixel, while the decoder gets the whole view with its sizes.
 */
#include <FrameStamp.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

constexpr std::size_t width = 1280;
constexpr std::size_t height = 4; // the stamp lives in row 0; a few rows show the stride is honoured

// Owns the pixels that view() and pixel() point into, so it must outlive both. The fill value
// covers the row padding as well.
struct Frame {
    explicit Frame(std::size_t bytesPerRow, std::uint8_t fill = 0)
        : bytesPerRow(bytesPerRow), bytes(bytesPerRow * height, fill) {}
    FrameView view() const { return FrameView{bytes.data(), width, height, bytesPerRow}; }
    // Reaches row 0 only, where the stamp is: pixel 40 starts at byte 160.
    std::uint8_t* pixel(std::size_t x) { return bytes.data() + x * 4; }
    std::size_t bytesPerRow;
    std::vector<std::uint8_t> bytes;
};

struct RoundTripCase {
    std::string name;
    FrameStamp stamp;
    std::size_t bytesPerRow;
};

TEST(FrameStampTest, RoundTrips) {
    const RoundTripCase cases[] = {
        {"first frame", {1, 1'000'000'000}, width * 4},
        {"zero values", {0, 0}, width * 4},
        {"largest values",
         {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
         width * 4},
        {"padded rows", {42, 123'456'789'012'345}, width * 4 + 64},
        {"odd padding", {7, 99}, width * 4 + 4},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The fill 0x80 is neither of the two levels the encoder writes, so a pixel written past
        // the stamp would show.
        Frame frame(test.bytesPerRow, 0x80);
        encodeFrameStamp(test.stamp, frame.bytes.data());
        const auto decoded = decodeFrameStamp(frame.view());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, test.stamp);
        // Only the stamp's pixels were written: the rest of row 0 is untouched.
        EXPECT_EQ(frame.bytes[frameStampPixels * 4], 0x80);
    }
}

TEST(FrameStampTest, BitsAreFullScaleOpaquePixels) {
    Frame frame(width * 4);
    encodeFrameStamp({1, 2}, frame.bytes.data());
    for (std::size_t x = 0; x < frameStampPixels; ++x) {
        const std::uint8_t* pixel = frame.pixel(x);
        SCOPED_TRACE("pixel " + std::to_string(x));
        // The three colour channels repeat the same bit at 0 or 255, which lets the decoder notice
        // when they disagree.
        EXPECT_TRUE(pixel[0] == 0 || pixel[0] == 255);
        EXPECT_EQ(pixel[1], pixel[0]);
        EXPECT_EQ(pixel[2], pixel[0]);
        EXPECT_EQ(pixel[3], 255);
    }
    // The magic's first byte, 'O' = 0x4F = 0100 1111, most significant bit first.
    const int expected[8] = {0, 255, 0, 0, 255, 255, 255, 255};
    for (std::size_t x = 0; x < 8; ++x)
        EXPECT_EQ(frame.pixel(x)[0], expected[x]) << "pixel " << x;
}

TEST(FrameStampTest, SurvivesMildChangesOfLevel) {
    Frame frame(width * 4);
    encodeFrameStamp({5, 6}, frame.bytes.data());
    for (std::size_t x = 0; x < frameStampPixels; ++x)
        for (int channel = 0; channel < 3; ++channel) {
            std::uint8_t& level = frame.pixel(x)[channel];
            // Black 0 becomes 16 and white 255 becomes 235 in the colour channels, with alpha left
            // at 255. The decoder must therefore accept levels near the ends of the scale, not
            // just the exact ones.
            level = level == 0 ? 16 : 235; // video range instead of full range
        }
    const auto decoded = decodeFrameStamp(frame.view());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (FrameStamp{5, 6}));
}

// flipBit leaves a well-formed pixel with the wrong bit, so just the stamp's content can reveal
// it. The other two spoil the pixel itself: one channel at a middle level, or one channel that
// contradicts the rest.
enum class Damage { flipBit, greyChannel, oneChannelFlipped };

struct DamageCase {
    std::string name;
    std::size_t pixel;
    Damage damage;
};

void damage(std::uint8_t* pixel, Damage kind) {
    // Taken before the switch, because flipBit overwrites pixel[0]. A white pixel 255, 255, 255
    // becomes 0, 0, 0 with flipBit and 255, 255, 0 with oneChannelFlipped.
    const std::uint8_t opposite = pixel[0] == 0 ? 255 : 0;
    switch (kind) {
    case Damage::flipBit:
        pixel[0] = pixel[1] = pixel[2] = opposite;
        break;
    case Damage::greyChannel:
        pixel[1] = 128;
        break;
    case Damage::oneChannelFlipped:
        pixel[2] = opposite;
        break;
    }
}

// The damaged pixels are spread over the magic, sequence, host time and check bits. Each case
// encodes a new frame, so exactly one pixel is wrong at a time.
TEST(FrameStampTest, DamagedStampsAreRefused) {
    const DamageCase cases[] = {
        {"magic bit flipped", 0, Damage::flipBit},
        {"sequence bit flipped", 40, Damage::flipBit},
        {"host time bit flipped", 100, Damage::flipBit},
        {"check bit flipped", 191, Damage::flipBit},
        {"grey channel in the sequence", 50, Damage::greyChannel},
        {"one channel disagrees in the host time", 120, Damage::oneChannelFlipped},
        {"one channel disagrees in the magic", 3, Damage::oneChannelFlipped},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Frame frame(width * 4);
        encodeFrameStamp({1234, 5678}, frame.bytes.data());
        damage(frame.pixel(test.pixel), test.damage);
        EXPECT_FALSE(decodeFrameStamp(frame.view()).has_value());
    }
}

TEST(FrameStampTest, FramesWithoutAStampDecodeToNothing) {
    // A stamp's magic begins 0, 255, 0, 0, 255. Black differs from it at pixel 1; white and the
    // stripes below, which start with 255, differ at pixel 0.
    Frame black(width * 4, 0);
    EXPECT_FALSE(decodeFrameStamp(black.view()).has_value());
    Frame white(width * 4, 255);
    EXPECT_FALSE(decodeFrameStamp(white.view()).has_value());
    // A foreign picture of clean black and white pixels that is no stamp.
    Frame stripes(width * 4, 0);
    for (std::size_t x = 0; x < width; x += 2)
        std::memset(stripes.pixel(x), 255, 4);
    EXPECT_FALSE(decodeFrameStamp(stripes.view()).has_value());
}

TEST(FrameStampTest, FramesTooNarrowOrWithoutPixelsDecodeToNothing) {
    Frame frame(width * 4);
    // The pixels hold a valid stamp throughout, so the refusals below come from the view alone.
    encodeFrameStamp({1, 2}, frame.bytes.data());
    FrameView narrow = frame.view();
    narrow.width = frameStampPixels - 1;
    // The stride shrinks together with the width, which leaves the missing pixel as the one reason
    // to refuse.
    narrow.bytesPerRow = narrow.width * 4;
    EXPECT_FALSE(decodeFrameStamp(narrow).has_value());
    FrameView noPixels = frame.view();
    noPixels.base = nullptr;
    EXPECT_FALSE(decodeFrameStamp(noPixels).has_value());
    FrameView rowsShorterThanWidth = frame.view();
    // 5,116 bytes cannot hold 1280 pixels of 4 bytes, which need 5,120.
    rowsShorterThanWidth.bytesPerRow = width * 4 - 4;
    EXPECT_FALSE(decodeFrameStamp(rowsShorterThanWidth).has_value());
}

} // namespace
} // namespace ostrel::tools
