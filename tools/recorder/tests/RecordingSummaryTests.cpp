/*
 * Tests the summary on small hand-built recordings whose counts can be worked out on paper, and
 * the WAV writer by reading its file back with libsndfile. No audio device is involved.
 */
#include "RecordingSummary.hpp"
#include "WavFile.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace ostrel::tools {
namespace {

TEST(RecordingSummary, CountsSilenceLevelAndMarkersWithTheirDelay) {
    // 10 frames: silence, a marker at frame 3 (frames 3 to 6), silence, two tone frames.
    std::vector<float> samples(20, 0.0f);
    AudioMarker{4800, 1'000'000}.write(&samples[6]);
    samples[16] = 0.5f;
    samples[17] = -0.5f;
    samples[18] = 0.25f;
    samples[19] = 0.0f;
    // Frame 3 arrives at 1,003,000 and its marker was stamped 1,000,000, so the delay is 3,000.
    // Its sample time is 2,048 + 3.
    const RecordingSummary summary =
        summarize(samples, 2, 2048, [](std::uint64_t index) { return 1'000'000 + 1000 * index; });
    EXPECT_EQ(summary.frames, 10u);
    // Frames 0 to 2 and 7, and the marker's frame 5, whose host time parts are 0.
    EXPECT_EQ(summary.silentFrames, 5u);
    // The peak comes from the marker's own samples, as the tone reaches only 0.5.
    EXPECT_EQ(summary.peak, 1.0f);
    ASSERT_EQ(summary.markers.size(), 1u);
    EXPECT_EQ(summary.markers[0].index, 3u);
    EXPECT_EQ(summary.markers[0].marker.position, 4800u);
    EXPECT_EQ(summary.markers[0].inputSampleTime, 2051.0);
    EXPECT_EQ(summary.markers[0].delayNanoseconds, 3000);

    const auto line = summary.json(48000);
    EXPECT_EQ(line["markers"], 1);
    EXPECT_EQ(line["delayNanoseconds"]["median"], 3000);
    EXPECT_EQ(line["firstMarker"]["position"], 4800);
}

TEST(RecordingSummary, NoMarkersMeansNoDelay) {
    const RecordingSummary summary =
        summarize(std::vector<float>(8, 0.0f), 2, 0, [](std::uint64_t) { return 0; });
    EXPECT_EQ(summary.silentFrames, 4u);
    EXPECT_EQ(summary.rms, 0.0);
    // With no markers, json returns before it adds the delay block.
    EXPECT_FALSE(summary.json(48000).contains("delayNanoseconds"));
}

TEST(WavFile, KeepsEverySampleBitForBit) {
    // The process ID keeps test runs side by side from sharing a file.
    const auto path =
        std::filesystem::temp_directory_path() / ("ostrel-wav-" + std::to_string(::getpid()) + ".wav");
    std::vector<float> samples;
    // Neighbouring values differ by 2^-24, far finer than the 16-bit step of 2^-15, so storing
    // them as 16-bit integers would be noticed.
    for (int i = 0; i < 1000; ++i)
        samples.push_back(static_cast<float>(i) / 16'777'216.0f - 0.3f);
    writeWav(path, samples, 2, 48000);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::vector<float> back(samples.size());
    EXPECT_EQ(sf_readf_float(file, back.data(), 500), 500);
    sf_close(file);
    std::filesystem::remove(path);
    EXPECT_EQ(back, samples);
}

TEST(WavFile, AnUnwritablePathSaysWhy) {
    // Opening for write does not create the missing folder, so sf_open returns null, which leads
    // to the throw.
    EXPECT_THROW(writeWav("/nonexistent-folder/x.wav", std::vector<float>(2), 2, 48000), std::runtime_error);
}

} // namespace
} // namespace ostrel::tools
