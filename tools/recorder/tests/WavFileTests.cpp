/*
 * Writes short float files with WavFile and reads them back by other means: libsndfile for format
 * and samples, and `wavLayout` for the sizes the header states. Reading happens both after `close`
 * and while the writer still has the file open, since the header must be right at either time.
 */
#include "WavFile.hpp"
#include "WavLayout.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <filesystem>
#include <unistd.h>

namespace ostrel::tools {
namespace {

class WavFileTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path); }

    // What a reader sees in the file now: its format and every frame.
    std::vector<float> read(SF_INFO& info) const {
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (file == nullptr)
            return {};
        std::vector<float> back(std::size_t(info.frames) * std::size_t(info.channels));
        // Cut to the frames really read, so a header that promises more than the file holds gives
        // a shorter vector and a failed comparison.
        back.resize(std::size_t(sf_readf_float(file, back.data(), info.frames)) * std::size_t(info.channels));
        sf_close(file);
        return back;
    }

    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ostrel-wav-" + std::to_string(::getpid()) + ".wav");
};

TEST_F(WavFileTest, KeepsEverySampleBitForBit) {
    std::vector<float> samples;
    // Neighbouring values lie 2^-24 apart, finer than a 16-bit or 24-bit sample can hold, so a
    // detour through either would show.
    for (int i = 0; i < 1000; ++i)
        samples.push_back(static_cast<float>(i) / 16'777'216.0f - 0.3f);
    {
        WavFile file(path, 2, 48000);
        file.append(samples.data(), 300);
        // The pointer moves in samples but the count is in frames: 300 stereo frames used 600
        // floats, and 200 more use the remaining 400.
        file.append(samples.data() + 600, 200);
        file.close();
    }
    SF_INFO info{};
    const std::vector<float> back = read(info);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(back, samples);
}

// What a recorder killed at any moment leaves: a file whose header already
// counts every frame appended.
TEST_F(WavFileTest, EveryAppendedFrameIsReadableBeforeTheFileIsClosed) {
    WavFile file(path, 2, 48000);
    std::vector<float> samples;
    for (int block = 0; block < 5; ++block) {
        SCOPED_TRACE("after block " + std::to_string(block));
        // Each block has its own level, 0.125 up to 0.625, so a lost, repeated or misplaced block
        // changes the comparison.
        const std::vector<float> more(2 * 480, float(block + 1) / 8);
        file.append(more.data(), 480);
        samples.insert(samples.end(), more.begin(), more.end());
        SF_INFO info{};
        EXPECT_EQ(read(info), samples);
        EXPECT_EQ(info.frames, 480 * (block + 1));
        const auto layout = testing::wavLayout(path);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->dataBytes, samples.size() * sizeof(float));
        EXPECT_EQ(layout->dataOffset + layout->dataBytes, layout->fileBytes);
        // The RIFF size leaves out the 8 bytes of its own tag and size field.
        EXPECT_EQ(layout->riffBytes + 8, layout->fileBytes);
    }
    EXPECT_EQ(file.frames(), 5u * 480);
}

TEST_F(WavFileTest, AnUnwritablePathSaysWhy) {
    try {
        WavFile file("/nonexistent-folder/x.wav", 2, 48000);
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& error) {
        // The constructor itself throws, with the path followed by libsndfile's reason.
        EXPECT_STREQ(error.what(), "cannot write /nonexistent-folder/x.wav: System error : No such file or "
                                   "directory.");
    }
}

} // namespace
} // namespace ostrel::tools
