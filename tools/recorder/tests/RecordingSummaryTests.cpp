#include "RecordingSummary.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::tools {
namespace {

// 10 frames: silence, a marker at frame 3 (frames 3 to 6), silence, two tone frames.
std::vector<float> tenFrames() {
    std::vector<float> samples(20, 0.0f);
    AudioMarker{4800, 1'000'000}.write(&samples[6]);
    samples[16] = 0.5f;
    samples[17] = -0.5f;
    samples[18] = 0.25f;
    samples[19] = 0.0f;
    return samples;
}

TEST(RecordingSummary, CountsSilenceLevelAndMarkersWithTheirDelayWhateverTheBlocks) {
    const std::vector<float> samples = tenFrames();
    // Each frame arrives 1000 ns after the one before; a block arrives
    // with its first frame.
    for (std::uint64_t block = 1; block <= 10; ++block) {
        SCOPED_TRACE("blocks of " + std::to_string(block) + " frames");
        std::vector<MarkerHeard> heard;
        RecordingSummary summary(2, 48000, 2048, [&](const MarkerHeard& one) { heard.push_back(one); });
        for (std::uint64_t at = 0; at < 10; at += block)
            summary.add(&samples[2 * at], std::min<std::uint64_t>(block, 10 - at), 1'000'000 + 1000 * at);
        EXPECT_EQ(summary.frames(), 10u);
        // Frames 0 to 2 and 7, and the marker's frame 5, whose host time parts are 0.
        EXPECT_EQ(summary.silentFrames(), 5u);
        EXPECT_EQ(summary.peak(), 1.0f);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].index, 3u);
        EXPECT_EQ(heard[0].marker.position, 4800u);
        EXPECT_EQ(heard[0].inputSampleTime, 2051.0);
        // The arrival of the block holding the marker's first frame.
        EXPECT_EQ(heard[0].delayNanoseconds, std::int64_t(1000 * (3 / block * block)));

        const auto line = summary.json(0);
        EXPECT_EQ(line["markers"], 1);
        EXPECT_EQ(line["delayNanoseconds"]["median"], heard[0].delayNanoseconds);
        EXPECT_EQ(line["firstMarker"]["position"], 4800);
        EXPECT_EQ(line["firstMarker"]["inputSampleTime"], 2051.0);
    }
}

TEST(RecordingSummary, NoMarkersMeansNoDelay) {
    RecordingSummary summary(2, 48000, 0);
    summary.add(std::vector<float>(8, 0.0f).data(), 4, 0);
    EXPECT_EQ(summary.silentFrames(), 4u);
    EXPECT_EQ(summary.rms(), 0.0);
    EXPECT_FALSE(summary.json(0).contains("delayNanoseconds"));
}

// A minute of markers every 0.1 s whose delay grows by 1 us each: the
// medians of the first and last five seconds are exact, the whole run's
// is within a histogram bucket (0.1 %), and min and max are exact.
TEST(RecordingSummary, DelaysOfALongRunKeepTheirMediansInFixedMemory) {
    constexpr double rate = 48000;
    constexpr std::uint64_t every = 4800, markers = 600;
    RecordingSummary summary(2, rate, 0);
    std::vector<float> block(2 * every, 0.25f);
    std::vector<std::int64_t> delays;
    for (std::uint64_t i = 0; i < markers; ++i) {
        const std::int64_t delay = 20'000'000 + std::int64_t(i) * 1000;
        const std::uint64_t arrival = 10'000'000'000 + i * 100'000'000;
        AudioMarker{std::uint32_t(i * every), arrival - std::uint64_t(delay)}.write(block.data());
        summary.add(block.data(), every, arrival);
        delays.push_back(delay);
    }
    const auto line = summary.json(0)["delayNanoseconds"];
    EXPECT_EQ(line["min"], delays.front());
    EXPECT_EQ(line["max"], delays.back());
    // 50 markers in each five seconds: the 26th of the first, the 26th of the last.
    EXPECT_EQ(line["firstFiveSecondsMedian"], delays[25]);
    EXPECT_EQ(line["lastFiveSecondsMedian"], delays[markers - 50 + 25]);
    const std::int64_t exact = delays[markers / 2 - 1]; // nearest rank
    EXPECT_LE(line["median"].get<std::int64_t>(), exact);
    EXPECT_GT(line["median"].get<std::int64_t>(), exact - exact / 1000);
    EXPECT_EQ(summary.markers(), markers);
}

} // namespace
} // namespace ostrel::tools
