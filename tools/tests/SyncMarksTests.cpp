#include "AudioMarker.hpp"
#include "SyncBeep.hpp"
#include "SyncFlash.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace ostrel::tools {
namespace {

constexpr std::size_t width = 1280;
constexpr std::size_t height = 720;

struct Picture {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(width * height * 4, 0);
    void fill(std::size_t top, std::size_t bottom, std::size_t left, std::size_t right, std::uint8_t b,
              std::uint8_t g, std::uint8_t r) {
        for (std::size_t y = top; y < bottom; ++y)
            for (std::size_t x = left; x < right; ++x) {
                std::uint8_t* pixel = &pixels[(y * width + x) * 4];
                pixel[0] = b, pixel[1] = g, pixel[2] = r, pixel[3] = 255;
            }
    }
    FrameView view() const { return {pixels.data(), width, height, width * 4}; }
};

// The test pattern's eight bars (BGRA levels), moved by `shift` pixels.
Picture bars(std::size_t shift) {
    static constexpr std::uint8_t colours[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16},
                                                   {16, 235, 16},   {235, 16, 235}, {16, 16, 235},
                                                   {235, 16, 16},   {16, 16, 16}};
    Picture picture;
    for (std::size_t x = 0; x < width; ++x) {
        const auto& colour = colours[((x + width - shift) % width) * 8 / width];
        picture.fill(0, height, x, x + 1, colour[0], colour[1], colour[2]);
    }
    return picture;
}

TEST(SyncFlash, OnlyAFullWidthWhiteBandIsAFlash) {
    Picture flash = bars(40);
    flash.fill(480, 640, 0, width, 255, 255, 255);
    EXPECT_TRUE(isSyncFlash(flash.view()));

    Picture oneBarLeft = flash;
    oneBarLeft.fill(480, 640, 320, 480, 16, 235, 235);
    EXPECT_FALSE(isSyncFlash(oneBarLeft.view()));
    for (const std::size_t shift : {0, 8, 160, 1272})
        EXPECT_FALSE(isSyncFlash(bars(shift).view())) << "bars moved by " << shift;
    EXPECT_FALSE(isSyncFlash(Picture{}.view())) << "black";
}

// The example host's tone from program position `first` on: 440 Hz at a
// quarter of full scale, a marker every 4,800 frames and the beep half a
// second into each second (1,600 frames of 1 kHz at half of full scale).
std::vector<float> tone(std::uint64_t first, std::uint64_t frames, bool withBeep = true) {
    std::vector<float> samples(frames * 2);
    for (std::uint64_t i = 0; i < frames; ++i) {
        const std::uint64_t position = first + i;
        const bool beep = withBeep && position % 48'000 >= 24'000 && position % 48'000 < 25'600;
        const double level = beep ? 0.5 : 0.25;
        const double frequency = beep ? 1000 : 440;
        samples[2 * i] = samples[2 * i + 1] = static_cast<float>(
            level * std::sin(2 * std::numbers::pi * frequency * double(position) / 48'000));
    }
    for (std::uint64_t position = (first + 4'799) / 4'800 * 4'800; position + 4 <= first + frames;
         position += 4'800)
        AudioMarker{static_cast<std::uint32_t>(position), 0xFFFF'FFFF'FFFF'FFFFULL}.write(
            &samples[2 * (position - first)]);
    return samples;
}

std::vector<BeepOnset> onsets(const std::vector<float>& samples) {
    SyncBeepDetector detector(48'000);
    std::vector<BeepOnset> found;
    for (std::size_t i = 0; i < samples.size() / 2; ++i)
        if (const auto onset = detector.add(samples[2 * i], samples[2 * i + 1], i, 1'000 + i))
            found.push_back(*onset);
    return found;
}

TEST(SyncBeep, FindsEachBeepAtItsFirstLoudFrame) {
    // From program position 10,000: the beeps start at recording frames
    // 14,000 and 62,000, their first 4 frames the marker's.
    const auto found = onsets(tone(10'000, 100'000));
    ASSERT_EQ(found.size(), 2u);
    for (std::size_t beep = 0; beep < 2; ++beep) {
        const std::uint64_t start = 14'000 + beep * 48'000;
        EXPECT_GE(found[beep].index, start);
        EXPECT_LT(found[beep].index, start + 24) << "within half a period of 1 kHz";
        EXPECT_EQ(found[beep].arrival, 1'000 + found[beep].index);
    }
}

TEST(SyncBeep, TheToneAndItsMarkersAreNoBeep) {
    // Markers whose host time has every bit set are the loudest they get.
    EXPECT_TRUE(onsets(tone(0, 100'000, false)).empty());
}

} // namespace
} // namespace ostrel::tools
