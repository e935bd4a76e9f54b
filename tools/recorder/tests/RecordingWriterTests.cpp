/*
 * Feeds hand-made blocks through an InputBlockQueue to a RecordingWriter and checks the WAV file
 * and the summary that come out. The tests construct the writer, call `start` and then `finish`
 * with the recording's length and first sample time; results are looked at only after `finish`,
 * which is also where a failure during writing surfaces. The queue and the file path belong to the
 * fixture, so each test begins with an empty queue.
 */
#include "RecordingWriter.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <filesystem>
#include <unistd.h>

namespace ostrel::tools {
namespace {

std::vector<float> readWav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return {};
    std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

class RecordingWriterTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path); }

    // Frame f of the recording holds (f + 1) / 64 on the left, its negation on the right.
    void push(std::uint64_t position, std::uint32_t frames) {
        std::vector<float> samples;
        // Counting from f + 1 keeps frame 0 from looking like silence, and 64 divides without
        // rounding: frame 12 holds 13/64 = 0.203125.
        for (std::uint64_t f = position; f < position + frames; ++f) {
            samples.push_back(float(f + 1) / 64);
            samples.push_back(-float(f + 1) / 64);
        }
        ASSERT_TRUE(queue.push(samples.data(), frames, position, 1000.0 + double(position), 0));
    }

    // The process id keeps test processes that run side by side off each other's file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ostrel-writer-" + std::to_string(::getpid()) + ".wav");
    // Stereo, at most 4 frames a block, 8 slots: the few blocks pushed here fit even while no
    // writer is taking them.
    InputBlockQueue queue{2, 4, 8};
};

// Blocks at frames 0, 4 and 12 of a 20-frame recording: frames 8 to 11
// never came (a missed cycle, or a block the queue refused) and 14 to 19
// were cut off by the end; both are silence at their place.
TEST_F(RecordingWriterTest, WritesEachBlockAtItsPlaceAndSilenceWhereNoneCame) {
    std::vector<std::uint64_t> progress;
    RecordingWriter writer(
        queue, path, 48000, {},
        [&](std::uint64_t written, double first) {
            progress.push_back(written);
            EXPECT_EQ(first, 1000.0);
        },
        8);
    push(0, 4);
    push(4, 4);
    // Two blocks are waiting when the writer starts and the third comes while it runs, so both
    // cases are covered.
    writer.start();
    push(12, 2);
    writer.finish(20, 1000.0);

    const std::vector<float> samples = readWav(path);
    ASSERT_EQ(samples.size(), 40u);
    for (std::size_t f = 0; f < 20; ++f) {
        // Ten frames were pushed, 0 to 7 and 12 to 13; the other ten must be zero, which is the
        // silent count expected below.
        const bool heard = f < 8 || f == 12 || f == 13;
        EXPECT_EQ(samples[2 * f], heard ? float(f + 1) / 64 : 0.0f) << "frame " << f;
        EXPECT_EQ(samples[2 * f + 1], heard ? -float(f + 1) / 64 : 0.0f) << "frame " << f;
    }
    EXPECT_EQ(writer.summary().frames(), 20u);
    EXPECT_EQ(writer.summary().silentFrames(), 10u);
    EXPECT_EQ(writer.summary().firstSampleTime(), 1000.0);
    EXPECT_EQ(writer.framesWritten(), 20u);
    // 8 and 16 frames written, each said once (a block of silence may pass both).
    ASSERT_FALSE(progress.empty());
    EXPECT_GE(progress.front(), 8u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(RecordingWriterTest, NothingHeardIsAnEmptyFileWithItsHeader) {
    RecordingWriter writer(queue, path, 48000);
    writer.start();
    writer.finish(0, 0);
    SF_INFO info{};
    // Opened directly because `readWav` returns an empty vector both for a file without frames and
    // for one it cannot open.
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.frames, 0);
    EXPECT_EQ(writer.summary().frames(), 0u);
}

TEST_F(RecordingWriterTest, AFailingMarkerReportEndsTheWritingWithItsReason) {
    RecordingWriter writer(queue, path, 48000, [](const MarkerHeard&) {
        throw std::runtime_error("cannot write markers.jsonl");
    });
    // Eight floats are four stereo frames, just the length of one marker.
    std::vector<float> marker(8, 0.0f);
    AudioMarker{0, 1}.write(marker.data());
    ASSERT_TRUE(queue.push(marker.data(), 4, 0, 0, 2));
    writer.start();
    // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                writer.finish(4, 0);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "cannot write markers.jsonl");
                throw;
            }
        },
        std::runtime_error);
}

} // namespace
} // namespace ostrel::tools
