// OstrelRecorder as a recording application of a machine: it finds "Ostrel
// Microphone" by name, records what a player plays into it, and its WAV file
// holds exactly the frames played, 1,024 frames later, also when the
// recorder is killed before its end.
#include "MachineAudioTestSupport.hpp"
#include "WavLayout.hpp"

#include <gmock/gmock.h>

#include <sndfile.h>

namespace ostrel::platform::service::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// As MachineAudioTestProgram's player writes them: the output sample time
// at which a frame is mixed, left = time / 2^24, right = -left.
float positionOf(double sampleTime) {
    // The divisor is 2^24, a power of two, so a whole sample time up to 2^24 passes through the
    // division and the cast to float without rounding, which is what lets the tests compare with
    // ==. Sample time 0 gives 0.0 and cannot be told from silence.
    return static_cast<float>(sampleTime / 16'777'216.0);
}

// An unreadable file gives an empty vector, so callers assert on the counts in `info` before they
// index the samples. `info` has to come in zeroed, because libsndfile expects format 0 when it
// opens a WAV for reading.
std::vector<float> readWav(const std::filesystem::path& path, SF_INFO& info) {
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return {};
    // sf_readf_float counts frames, not samples: 48,000 stereo frames need room for 96,000 floats.
    std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        // Blocks until the service says it is ready, so that no test starts a process on this root
        // too early. Parsing with exceptions off turns a garbled or empty line into a discarded
        // value, which the assertion then reports.
        const json ready = json::parse(service.readLine(), nullptr, false);
        ASSERT_TRUE(ready.is_object() && ready.value("event", "") == "ready");
    }
    // The environment entry that puts recorders and players on the same root as the service.
    std::vector<std::string> machine() const { return {"OSTREL_PLATFORM_ROOT=" + root.folder.string()}; }

    // The order of these three matters: `root` refers into `temporary`, and the service's
    // arguments read `root`. Destruction runs the other way, so the service goes before its folder
    // does.
    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    ChildProcess service{{OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string()}};
};

TEST_F(Recorder, WritesExactlyWhatWasPlayedOneThousandAndTwentyFourFramesLater) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    const auto wav = temporary.parent() / "recording.wav";
    ChildProcess recorder({OSTREL_RECORDER_PATH, "--seconds", "1", "--output", wav.string()}, machine());
    // The recorder prints this line after its input has started, so the player launched below is
    // heard from its first frame and the recording begins with silence.
    const json started = json::parse(recorder.readLine(), nullptr, false);
    ASSERT_EQ(started.value("state", ""), "recording") << recorder.readAllErrors();
    EXPECT_EQ(started["frames"], 48000);

    ChildProcess player({OSTREL_MACHINE_AUDIO_PROGRAM, "play", "40"}, machine());
    EXPECT_EQ(json::parse(player.readLine(), nullptr, false)["calls"], 40);
    // The recorder's second line is its summary, printed once the writer has finished; the WAV is
    // read only after the process has exited.
    const json summary = json::parse(recorder.readLine(), nullptr, false);
    ASSERT_EQ(recorder.wait(), 0) << recorder.readAllErrors();
    EXPECT_EQ(summary["state"], "finished");
    EXPECT_EQ(summary["frames"], 48000);
    EXPECT_EQ(summary["markers"], 0);

    SF_INFO info{};
    const std::vector<float> samples = readWav(wav, info);
    ASSERT_EQ(info.frames, 48000);
    ASSERT_EQ(info.channels, 2);
    // The input sample time of the file's frame 0; frame i was taken at `first + i`.
    const double first = summary["firstInputSampleTime"];
    std::uint64_t silent = 0, played = 0, other = 0;
    float peak = 0;
    // Each frame is silent, played or other. With `first` at 5000, frame 100 was taken at 5100 and
    // must hold 4076 / 2^24 on the left, the value mixed 1,024 frames before, and its negation on
    // the right.
    for (std::size_t i = 0; i < std::size_t(info.frames); ++i) {
        const float left = samples[2 * i], right = samples[2 * i + 1];
        peak = std::max({peak, std::fabs(left), std::fabs(right)});
        if (left == 0.0f && right == 0.0f)
            ++silent;
        else if (left == positionOf(first + double(i) - 1024) && right == -left)
            ++played;
        else
            ++other;
    }
    EXPECT_EQ(other, 0u);
    // Without this a wholly silent recording would pass, since silence is never counted as other.
    EXPECT_GT(played, 0u);
    // The summary's figures are compared with the same counts taken from the file, exactly, since
    // the file keeps the floats unchanged.
    EXPECT_EQ(summary["silentFrames"], silent);
    EXPECT_EQ(summary["peak"], peak);
    EXPECT_GT(summary["rms"].get<double>(), 0.0);
}

TEST_F(Recorder, TwoRecordersAgreeSampleForSampleWhereTheyOverlap) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    const auto firstWav = temporary.parent() / "first.wav", secondWav = temporary.parent() / "second.wav";
    ChildProcess first({OSTREL_RECORDER_PATH, "--seconds", "1", "--output", firstWav.string()}, machine());
    ASSERT_EQ(json::parse(first.readLine(), nullptr, false).value("state", ""), "recording");
    ChildProcess player({OSTREL_MACHINE_AUDIO_PROGRAM, "play", "60", "--announce", "5"}, machine());
    // The second recorder starts only after the player has announced itself, so it begins later
    // than the first and while sound is still playing.
    ASSERT_EQ(player.readLine(), "rendered 5") << player.readAllErrors();
    ChildProcess second({OSTREL_RECORDER_PATH, "--seconds", "1", "--output", secondWav.string()}, machine());
    ASSERT_EQ(json::parse(second.readLine(), nullptr, false).value("state", ""), "recording");
    const json one = json::parse(first.readLine(), nullptr, false);
    const json two = json::parse(second.readLine(), nullptr, false);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(json::parse(player.readLine(), nullptr, false)["calls"], 60);

    SF_INFO oneInfo{}, twoInfo{};
    const std::vector<float> a = readWav(firstWav, oneInfo), b = readWav(secondWav, twoInfo);
    // The frame of the first file at which the second file begins. First sample times of 10,000
    // and 14,800 give 4,800, leaving an overlap of 43,200 out of 48,000 frames.
    const auto start = static_cast<std::int64_t>(two["firstInputSampleTime"].get<double>() -
                                                 one["firstInputSampleTime"].get<double>());
    // Both bounds must hold before `start` is used: a negative value would wrap when cast to an
    // unsigned index, and one past the end would leave no overlap.
    ASSERT_GT(start, 0);
    ASSERT_LT(start, oneInfo.frames);
    const std::size_t overlap = std::size_t(oneInfo.frames - start);
    // A cycle one of them missed (it says so) is silence in its file only.
    const bool missed = one["cyclesMissed"].get<int>() + two["cyclesMissed"].get<int>() > 0;
    std::size_t differing = 0, heard = 0;
    // Runs over samples, not frames, hence the doubled offset: a start of 4,800 frames is sample
    // 9,600 of the first file.
    for (std::size_t i = 0; i < overlap * 2; ++i) {
        const float x = a[std::size_t(start) * 2 + i], y = b[i];
        // A difference is excused only if a recorder reported a missed cycle and one of the two
        // samples is exactly zero; two different non-zero samples always count.
        differing += x != y && !(missed && (x == 0.0f || y == 0.0f));
        heard += y != 0.0f;
    }
    EXPECT_EQ(differing, 0u);
    // Two silent files would agree as well, so some sound must lie in the overlap.
    EXPECT_GT(heard, 0u);
}

// Killed outright after three seconds of audio, the recorder leaves a WAV
// that holds at least what it had written at its last report, which came
// just before the kill, and no less than what it had received then but a
// second; every frame of it is the player's.
TEST_F(Recorder, AKilledRecorderLeavesAReadableFileOfWhatItHeardUntilItsLastWrite) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    const auto wav = temporary.parent() / "killed.wav";
    ChildProcess recorder({OSTREL_RECORDER_PATH, "--seconds", "60", "--output", wav.string(), "--progress"},
                          machine());
    const json started = json::parse(recorder.readLine(), nullptr, false);
    ASSERT_EQ(started.value("frames", 0), 60 * 48000) << recorder.readAllErrors();
    // Longer than the recorder runs: it plays throughout.
    ChildProcess player({OSTREL_MACHINE_AUDIO_PROGRAM, "play", "100000"}, machine());

    // An empty object makes the first check read 0 and enter the loop. Reports come about once per
    // second of audio, so it ends at the first one with 144,000 frames or more. An empty line or a
    // state other than "recording" fails the test instead of looping on.
    json progress = json::object();
    while (progress.value("framesWritten", 0) < 3 * 48000) {
        const std::string line = recorder.readLine();
        ASSERT_FALSE(line.empty()) << recorder.readAllErrors();
        progress = json::parse(line, nullptr, false);
        ASSERT_EQ(progress.value("state", ""), "recording") << line;
    }
    // SIGKILL cannot be caught, so neither `close` nor a destructor runs in the recorder. Waiting
    // for it before the file is read makes sure the file no longer grows, and the player is
    // stopped only afterwards so that there is sound up to the kill.
    recorder.signal(SIGKILL);
    recorder.wait();
    player.signal(SIGTERM);
    player.wait();

    SF_INFO info{};
    const std::vector<float> samples = readWav(wav, info);
    ASSERT_EQ(info.channels, 2) << "libsndfile cannot open what the killed recorder left";
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Its header counts what it holds, for readers less forgiving than libsndfile.
    const auto layout = ostrel::tools::testing::wavLayout(wav);
    ASSERT_TRUE(layout.has_value());
    // A stereo float frame takes 8 bytes, so 144,000 frames are 1,152,000 data bytes, and the data
    // must end exactly where the file does.
    EXPECT_EQ(layout->dataBytes, std::uint64_t(info.frames) * 2 * sizeof(float));
    EXPECT_EQ(layout->dataOffset + layout->dataBytes, layout->fileBytes);
    EXPECT_EQ(progress["framesDropped"], 0);
    // The recorder may write more between its last report and the kill, so the reported count is a
    // lower bound. Staying below 60 seconds shows that the recording really was cut short.
    EXPECT_GE(info.frames, progress["framesWritten"].get<std::int64_t>());
    EXPECT_GT(info.frames, progress["framesReceived"].get<std::int64_t>() - 48000);
    EXPECT_LT(info.frames, 60 * 48000);
    const double first = progress["firstInputSampleTime"];
    std::uint64_t played = 0, other = 0;
    // Silent frames are passed over because the recorder was running before the player made any
    // sound.
    for (std::size_t i = 0; i < std::size_t(info.frames); ++i) {
        const float left = samples[2 * i], right = samples[2 * i + 1];
        if (left == 0.0f && right == 0.0f)
            continue;
        if (left == positionOf(first + double(i) - 1024) && right == -left)
            ++played;
        else
            ++other;
    }
    EXPECT_EQ(other, 0u);
    // Three seconds were written at least; asking for more than two leaves up to a second for the
    // player to start.
    EXPECT_GT(played, 2u * 48000);
}

TEST_F(Recorder, SaysWhenTheMachineHasNoSuchDevice) {
    MachineAudioServer audio(root, MachineAudioServer::withoutPlugIn);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    ChildProcess recorder(
        {OSTREL_RECORDER_PATH, "--seconds", "1", "--output", (temporary.parent() / "x.wav").string()},
        machine());
    // The recorder prints its first line only once the input has started, so a missing device
    // leaves standard output empty and the reason goes to standard error with exit status 1.
    EXPECT_EQ(recorder.readLine(), "");
    EXPECT_EQ(recorder.wait(), 1);
    EXPECT_THAT(recorder.readAllErrors(), HasSubstr("no audio device named \"Ostrel Microphone\""));
}

TEST_F(Recorder, SigtermEndsTheRecordingAndKeepsWhatWasRecorded) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    const auto wav = temporary.parent() / "short.wav";
    ChildProcess recorder({OSTREL_RECORDER_PATH, "--seconds", "600", "--output", wav.string()}, machine());
    ASSERT_EQ(json::parse(recorder.readLine(), nullptr, false).value("state", ""), "recording");
    // The recorder blocks SIGTERM and opens its signalfd before it prints its first line, so a
    // signal sent now ends the wait loop rather than the process, and the exit status is still 0.
    recorder.signal(SIGTERM);
    const json summary = json::parse(recorder.readLine(), nullptr, false);
    EXPECT_EQ(recorder.wait(), 0);
    EXPECT_EQ(summary["state"], "ended early");
    SF_INFO info{};
    readWav(wav, info);
    // The signal may come after very few frames, so no length is expected, only that file and
    // summary agree.
    EXPECT_EQ(info.frames, summary["frames"].get<std::int64_t>());
}

} // namespace
} // namespace ostrel::platform::service::testing
