// The packet generator as a child process: every video frame it writes
// carries the stamp, and its --hashes file names exactly the frames it wrote.
#include "ChildProcess.hpp"

#include <AudioMarker.hpp>
#include <FrameHash.hpp>
#include <FrameStamp.hpp>
#include <MediaPacket.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

using relay::PacketKind;
using test::Scratch;

// One packet without its header. `kind` stays the raw number from the header, so the tests cast
// PacketKind before comparing.
struct Packet {
    std::uint32_t kind;
    std::vector<std::uint8_t> payload;
};

// What is left of a finished generator: its status, its output cut into packets and its standard
// error.
struct GeneratorRun {
    int exitStatus = -1;
    std::vector<Packet> packets;
    std::string errors;
};

// Walks the stream header by header, with `at` as the next unread byte. Each header's length says
// where the next header starts, so one wrong length spoils all that follows.
std::vector<Packet> splitPackets(const std::vector<std::uint8_t>& bytes) {
    std::vector<Packet> packets;
    std::size_t at = 0;
    while (at + relay::mediaPacketHeaderSize <= bytes.size()) {
        std::array<std::uint8_t, relay::mediaPacketHeaderSize> header{};
        std::memcpy(header.data(), bytes.data() + at, header.size());
        const auto decoded = relay::decodeMediaPacketHeader(header);
        EXPECT_TRUE(relay::isValidMediaPacketHeader(decoded));
        at += header.size();
        // A payload longer than the bytes left is not copied, which keeps the iterators below
        // within the buffer.
        if (at + decoded.length > bytes.size())
            break;
        packets.push_back({decoded.kind,
                           {bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + decoded.length)}});
        at += decoded.length;
    }
    // A tail too short for a header leaves `at` below the size and fails here. EXPECT and not
    // ASSERT, because the function returns a value.
    EXPECT_EQ(at, bytes.size()) << "the stream ends on a packet boundary";
    return packets;
}

// The order matters: the output is drained first so that the child cannot block on the pipe, then
// the child is reaped, and only then is its error file complete.
GeneratorRun runGenerator(const Scratch& scratch, const std::vector<std::string>& arguments) {
    test::ChildProcess process(OSTREL_GENERATOR_PATH, arguments, scratch.path + "/stderr");
    GeneratorRun run;
    run.packets = splitPackets(process.readAll());
    run.exitStatus = process.wait();
    run.errors = process.errors();
    return run;
}

// Takes the picture's size from programVideoFormat and not from the packet, so it suits only video
// packets that hold a whole frame of that format.
FrameView viewOf(const Packet& packet) {
    return FrameView{packet.payload.data(), programVideoFormat.width, programVideoFormat.height,
                     programVideoFormat.bytesPerRow()};
}

// Parses one JSON value per line; a malformed line throws and fails the test. A file that cannot
// be opened gives no lines, which the callers' checks of the count catch.
std::vector<nlohmann::json> readLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(MediaPacketGeneratorTest, StampsEveryFrameAndLogsItsHash) {
    Scratch scratch;
    const std::string hashesPath = scratch.path + "/hashes.jsonl";
    const GeneratorRun run = runGenerator(scratch, {"--frames", "12", "--hashes", hashesPath});
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    // Must stop the test on failure: the loop below indexes packets in pairs, video at 2 * frame
    // and audio right after it, up to index 23.
    ASSERT_EQ(run.packets.size(), 24u) << "a video and an audio packet per frame";
    const auto lines = readLines(hashesPath);
    ASSERT_EQ(lines.size(), 12u);
    std::uint64_t previousHostTime = 0;
    for (std::size_t frame = 0; frame < 12; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Packet& video = run.packets[2 * frame];
        ASSERT_EQ(video.kind, static_cast<std::uint32_t>(PacketKind::video));
        EXPECT_EQ(run.packets[2 * frame + 1].kind, static_cast<std::uint32_t>(PacketKind::audio));
        const auto stamp = decodeFrameStamp(viewOf(video));
        ASSERT_TRUE(stamp.has_value());
        // Sequences count from 1, while `frame` counts from 0.
        EXPECT_EQ(stamp->sequence, frame + 1);
        EXPECT_GT(stamp->hostTime, previousHostTime);
        // Holds only because the generator and this test read the same clock; a stamp from the
        // future would mean they do not.
        EXPECT_LE(stamp->hostTime, hostTimeNow());
        previousHostTime = stamp->hostTime;
        EXPECT_EQ(lines[frame]["sequence"], stamp->sequence);
        EXPECT_EQ(lines[frame]["hostTime"], stamp->hostTime);
        // The hash is computed again from the bytes that came through the pipe, so the log is held
        // to what was sent and not only to what was drawn.
        EXPECT_EQ(lines[frame]["hash"], frameHashText(frameHash(viewOf(video))));
    }
    // Frames drawn alike (the cycle of 8) still differ by their stamps.
    EXPECT_NE(lines[0]["hash"], lines[8]["hash"]);
}

// Frames as a host's own: no stamp, and told apart only by their pixels,
// which the hash log still names frame by frame.
TEST(MediaPacketGeneratorTest, UnstampedFramesCarryNoStampAndAreLoggedByHash) {
    Scratch scratch;
    const std::string hashesPath = scratch.path + "/hashes.jsonl";
    const GeneratorRun run =
        runGenerator(scratch, {"--frames", "9", "--no-audio", "--unstamped", "--hashes", hashesPath});
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    ASSERT_EQ(run.packets.size(), 9u);
    const auto lines = readLines(hashesPath);
    ASSERT_EQ(lines.size(), 9u);
    for (std::size_t frame = 0; frame < 9; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        ASSERT_EQ(run.packets[frame].kind, static_cast<std::uint32_t>(PacketKind::video));
        EXPECT_FALSE(decodeFrameStamp(viewOf(run.packets[frame])).has_value());
        // The log still numbers the frames from 1, though the pictures no longer carry the number.
        EXPECT_EQ(lines[frame]["sequence"], frame + 1);
        EXPECT_EQ(lines[frame]["hash"], frameHashText(frameHash(viewOf(run.packets[frame]))));
        // The first frame has none before it, and an unsigned frame - 1 would wrap around.
        if (frame > 0) {
            EXPECT_NE(lines[frame]["hash"], lines[frame - 1]["hash"]) << "the bars move every frame";
        }
    }
    // Without the stamp the cycle of 8 drawn pictures shows.
    EXPECT_EQ(lines[0]["hash"], lines[8]["hash"]);
}

TEST(MediaPacketGeneratorTest, PacesToTheGivenRateForTheGivenTime) {
    Scratch scratch;
    // Deadlines at n / 29.97 s before 0.2 s: frames 0 to 5; the audio by the
    // clock in packets of at most 480 frames, as long as the video in all.
    const GeneratorRun run = runGenerator(scratch, {"--fps", "29.97", "--seconds", "0.2"});
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    std::size_t videoFrames = 0, audioFrames = 0;
    for (const Packet& packet : run.packets) {
        if (packet.kind == static_cast<std::uint32_t>(PacketKind::video)) {
            ++videoFrames;
            continue;
        }
        // Counts audio frames, one sample for each channel, and not single samples.
        const std::size_t count = packet.payload.size() / programMicrophone.format.bytesPerFrame();
        EXPECT_LE(count, 480u);
        audioFrames += count;
    }
    // Frame 5 is due at 5 / 29.97 = 0.1668 s, within the 0.2 s; frame 6 would be due at 0.2002 s,
    // just past it.
    EXPECT_EQ(videoFrames, 6u);
    // At 48,000 audio frames a second this is 9609.6, rounded to 9610. The length follows from the
    // six frames sent, not from the 0.2 s asked for, which would give 9600.
    EXPECT_EQ(audioFrames,
              static_cast<std::size_t>(std::llround(6 * programMicrophone.format.sampleRate / 29.97)))
        << "the tone keeps pace with the video";
}

// The audio log holds exactly the samples written, in order; the tone is the
// same at the same program position in every run, and a marker every 4,800
// frames carries its position and a host time no later than its write.
TEST(MediaPacketGeneratorTest, LogsTheAudioItWritesWithAMarkerEvery4800Frames) {
    const struct {
        std::string name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"unpaced, a packet per frame", {"--frames", "12"}},
        {"paced by the clock", {"--fps", "30", "--frames", "12", "--audio-lead", "1000"}},
    };
    // The samples of the run before; empty in the first case, so only the second has something to
    // compare with.
    std::vector<float> previous;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Scratch scratch;
        const std::string logPath = scratch.path + "/audio.f32";
        auto arguments = test.arguments;
        arguments.insert(arguments.end(), {"--audio-log", logPath});
        // Taken before the child starts, so it is a lower bound for the host time in each marker.
        const std::uint64_t before = hostTimeNow();
        const GeneratorRun run = runGenerator(scratch, arguments);
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        std::vector<float> written;
        for (const Packet& packet : run.packets) {
            if (packet.kind != static_cast<std::uint32_t>(PacketKind::audio))
                continue;
            const auto* samples = reinterpret_cast<const float*>(packet.payload.data());
            written.insert(written.end(), samples, samples + packet.payload.size() / sizeof(float));
        }
        // 12 video frames of 1600 audio frames each, in two channels: 38,400 floats.
        ASSERT_EQ(written.size(), 12u * 1600 * 2);
        std::ifstream file(logPath, std::ios::binary);
        // One float more than expected, so that a log that is too long also shows: gcount() would
        // then exceed the size written. The spare is dropped before the comparison.
        std::vector<float> logged(written.size() + 1);
        file.read(reinterpret_cast<char*>(logged.data()),
                  static_cast<std::streamsize>(logged.size() * sizeof(float)));
        ASSERT_EQ(static_cast<std::size_t>(file.gcount()), written.size() * sizeof(float));
        logged.pop_back();
        EXPECT_EQ(std::memcmp(logged.data(), written.data(), written.size() * sizeof(float)), 0);

        std::size_t markers = 0;
        // Tries each frame and not only the multiples of 4800, so a marker in a wrong place, or
        // tone that reads as one, is caught. The bound keeps read() within the samples.
        for (std::size_t frame = 0; frame + AudioMarker::frames <= written.size() / 2; ++frame) {
            const auto marker = AudioMarker::read(written.data() + 2 * frame);
            if (!marker)
                continue;
            EXPECT_EQ(frame % 4800, 0u);
            EXPECT_EQ(marker->position, frame);
            EXPECT_GE(marker->hostTime, before);
            EXPECT_LE(marker->hostTime, hostTimeNow());
            ++markers;
        }
        EXPECT_EQ(markers, 4u) << "positions 0, 4800, 9600 and 14400";
        // Outside the markers, the same position holds the same sample in every run.
        for (std::size_t i = 0; i < written.size(); ++i)
            if ((i / 2) % 4800 >= AudioMarker::frames) {
                // A marker opens with a sample of 1.0, so the tone must never reach it. Markers
                // are left out of the comparison between runs because their host times differ.
                EXPECT_NE(written[i], 1.0f);
                if (!previous.empty()) {
                    // Stops at the first difference; otherwise one shifted sample could report
                    // thousands of failures.
                    ASSERT_EQ(std::memcmp(&written[i], &previous[i], sizeof(float)), 0) << "sample " << i;
                }
            }
        previous = written;
    }
}

// Without audio each frame is a single packet, so 3 frames give 3 packets and not 6.
TEST(MediaPacketGeneratorTest, VideoOnlyKeepsItsOldOptions) {
    Scratch scratch;
    const GeneratorRun run = runGenerator(scratch, {"--frames", "3", "--no-audio"});
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    ASSERT_EQ(run.packets.size(), 3u);
    for (const Packet& packet : run.packets)
        EXPECT_EQ(packet.kind, static_cast<std::uint32_t>(PacketKind::video));
}

// Status 2 marks a mistake in the options. No packets may come out, so the refusal has to precede
// the first write, and standard error must say something.
TEST(MediaPacketGeneratorTest, RefusesBadOptions) {
    const struct {
        std::string name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"frames and seconds together", {"--frames", "3", "--seconds", "1"}},
        {"negative frames", {"--frames", "-1"}},
        {"zero rate", {"--fps", "0"}},
        {"unknown option", {"--colour"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Scratch scratch;
        const GeneratorRun run = runGenerator(scratch, test.arguments);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_TRUE(run.packets.empty());
        EXPECT_FALSE(run.errors.empty());
    }
}

// The options are well formed here, so the status is 1 and not 2. The path's parent folders do not
// exist, and the failure must show before a packet is written and name the path.
TEST(MediaPacketGeneratorTest, AnUnwritableHashFileIsAnError) {
    Scratch scratch;
    const GeneratorRun run =
        runGenerator(scratch, {"--frames", "1", "--hashes", scratch.path + "/no/such/folder"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(run.packets.empty());
    EXPECT_NE(run.errors.find("no/such/folder"), std::string::npos) << run.errors;
}

} // namespace
} // namespace ostrel::tools
