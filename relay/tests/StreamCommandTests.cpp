// The "stream" command in this process, so a test can look at the simulated
// devices at the moment each report line is written.
#include "StreamCommand.hpp"

#include "PacketBytes.hpp"
#include "PlatformFixture.hpp"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrel::relay {
namespace {

using test::Bytes;
using test::FaultSpec;
using test::platform::World;
namespace platform = test::platform;

// One report together with the state of the simulated devices at the moment it was written. The
// state has to be copied then, because the command goes on to change it.
struct Line {
    nlohmann::json report;
    bool cameraRunning;
    bool microphoneRunning;
    long liveObjects;
};

class StreamCommandTest : public test::PlatformTest {
protected:
    // A writer may still be writing when the command stops reading.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // Runs the command over `input` (written by a thread, so it may exceed a pipe's buffer).
    int run(const Bytes& input) {
        // The command gets the read end as its input, and the thread closes the write end when it
        // is done, which is how the command sees the end of its input.
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        std::thread writer([&] {
            std::size_t offset = 0;
            while (offset < input.size()) {
                const ssize_t written = ::write(ends[1], input.data() + offset, input.size() - offset);
                if (written <= 0)
                    break; // the command stopped reading
                offset += static_cast<std::size_t>(written);
            }
            ::close(ends[1]);
        });
        // Called by streamCommand in the middle of its work, so the snapshot shows the devices
        // exactly as they are at that report. The line is stored before onReport runs, so the hook
        // can rely on lines.back().
        const Reporter recorder = [this](std::string_view line) {
            lines.push_back(Line{nlohmann::json::parse(line), platform::cameraSinkActivity().streamRunning,
                                 platform::microphoneActivity().outputUnitRunning,
                                 platform::liveObjectCount()});
            if (onReport)
                onReport(lines.back().report);
        };
        // Runs on the test's own thread until the stream ends. The read end is closed before the
        // join because a writer blocked on a full pipe would otherwise wait for good, and the join
        // with it.
        const int exitCode = streamCommand(ends[0], recorder);
        ::close(ends[0]); // a writer still blocked gets EPIPE
        writer.join();
        return exitCode;
    }

    // Drops the snapshots, so a whole run can be compared with a plain list of expected reports.
    std::vector<nlohmann::json> reports() const {
        std::vector<nlohmann::json> result;
        for (const auto& line : lines)
            result.push_back(line.report);
        return result;
    }

    // Grows with each run(); a test that runs the command more than once has to clear it in
    // between.
    std::vector<Line> lines;
    // Runs as each line is written, while the command waits for it.
    std::function<void(const nlohmann::json&)> onReport;
};

const nlohmann::json ready = {{"state", "ready"}};
nlohmann::json ack(int kind, bool accepted) {
    return {{"ack", kind}, {"accepted", accepted}};
}
nlohmann::json error(const char* message) {
    return {{"error", message}};
}

// The first line must find both devices running and the last must find both stopped, with the
// object count back where it was before the run.
TEST_F(StreamCommandTest, WritesTheErrorLineOnlyAfterEveryDeviceIsStoppedAndReleased) {
    struct Case {
        const char* name;
        FaultSpec fault;
        Bytes input;
        std::vector<nlohmann::json> expected;
        std::function<void(World&)> shape = nullptr;
    };
    // The header announces 12 bytes and none follow. The expected error is the one for an invalid
    // packet and not for an incomplete one, so the length must be refused before any payload is
    // read.
    Bytes invalidAfterAudio;
    test::appendAudio(invalidAfterAudio, 10);
    test::appendHeader(invalidAfterAudio, 2, 12);
    Bytes cutVideo;
    test::appendVideo(cutVideo, 1);
    cutVideo.resize(cutVideo.size() - 1);
    Bytes twoVideos;
    test::appendVideo(twoVideos, 1);
    test::appendVideo(twoVideos, 2);
    // One whole frame, then a second of which frameBytes() / 2 - 100 bytes remain. The first shows
    // that padded rows work; the second fails while its pixel buffer is partly filled, and that
    // buffer must be released too.
    Bytes videoCutInsideARow;
    test::appendVideo(videoCutInsideARow, 1);
    test::appendVideo(videoCutInsideARow, 2);
    videoCutInsideARow.resize(videoCutInsideARow.size() - programVideoFormat.frameBytes() / 2 - 100);

    // In the last case the queue is full, so the frame would be dropped anyway. Its payload must
    // still be read to the end, which is why the cut gives an error and not an acknowledgement
    // with accepted false.
    const Case cases[] = {
        {"invalid packet", {}, invalidAfterAudio, {ready, ack(2, true), error("Invalid media packet")}},
        {"video payload cut short", {}, cutVideo, {ready, error("Incomplete media packet")}},
        {"a frame cannot be allocated",
         {"CVPixelBufferPoolCreatePixelBuffer", -6690, 1},
         twoVideos,
         {ready, ack(1, true), error("Allocate frame (-6690)")}},
        {"video payload cut short inside a padded row",
         {},
         videoCutInsideARow,
         {ready, ack(1, true), error("Incomplete media packet")},
         [](World& w) { w.camera.pixelBufferBytesPerRow = programVideoFormat.bytesPerRow() + 256; }},
        {"dropped video payload cut short",
         {},
         cutVideo,
         {ready, error("Incomplete media packet")},
         [](World& w) { w.camera.sinkQueueMode = platform::SinkQueueMode::full; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useWorld(c.shape, c.fault);
        // Taken after useWorld(), so objects that belong to the new world are part of the baseline
        // and not mistaken for leaks.
        const long liveBefore = platform::liveObjectCount();
        lines.clear();

        EXPECT_EQ(run(c.input), 1);

        EXPECT_EQ(reports(), c.expected);
        // Guards the calls of front() and back() below, which are undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.front().cameraRunning && lines.front().microphoneRunning)
            << "ready before both ran";
        EXPECT_FALSE(lines.back().cameraRunning);
        EXPECT_FALSE(lines.back().microphoneRunning);
        EXPECT_EQ(lines.back().liveObjects, liveBefore);
    }
}

// The first run fails because a device is missing, the second because a platform call fails. The
// waiting audio packet gets no acknowledgement in either.
TEST_F(StreamCommandTest, AFailedStartWritesOnlyTheErrorLine) {
    useWorld([](World& w) { w.microphone.present = false; });
    Bytes input;
    test::appendAudio(input, 4);
    EXPECT_EQ(run(input), 1);
    EXPECT_EQ(reports(),
              std::vector<nlohmann::json>{error("Install and enable both Ostrel devices before starting")});

    // The camera is started before the audio unit, so this failure comes when the camera is
    // already running and has to be stopped again before the error is reported.
    useWorld(nullptr, {"AudioOutputUnitStart", -10867});
    lines.clear();
    const long liveBefore = platform::liveObjectCount();
    EXPECT_EQ(run(input), 1);
    EXPECT_EQ(reports(), std::vector<nlohmann::json>{error("Start audio (-10867)")});
    EXPECT_FALSE(lines.back().cameraRunning);
    EXPECT_EQ(lines.back().liveObjects, liveBefore);
}

// Checks the devices after the command has returned and not at its last line, because a normal end
// writes no line of its own.
TEST_F(StreamCommandTest, AcknowledgesEveryPacketInOrderAndEndsCleanlyWithTheInput) {
    useWorld([](World& w) { w.camera.sinkQueueCapacity = 2; }); // nothing drains the queue
    Bytes input;
    test::appendVideo(input, 1);
    test::appendAudio(input, 1);
    test::appendVideo(input, 2);
    test::appendAudio(input, 4'096);
    test::appendVideo(input, 3); // the queue holds two: dropped
    test::appendAudio(input, 8);
    const long liveBefore = platform::liveObjectCount();

    EXPECT_EQ(run(input), 0);

    EXPECT_EQ(reports(), (std::vector<nlohmann::json>{ready, ack(1, true), ack(2, true), ack(1, true),
                                                      ack(2, true), ack(1, false), ack(2, true)}));
    EXPECT_FALSE(platform::cameraSinkActivity().streamRunning);
    EXPECT_FALSE(platform::microphoneActivity().outputUnitRunning);
    EXPECT_EQ(platform::liveObjectCount(), liveBefore);
}

TEST_F(StreamCommandTest, EachAcceptedFrameIsInItsPaddedPixelBufferWhenItIsAcknowledged) {
    // With 128 extra bytes per row, a frame copied as one block would be misplaced from the second
    // row on.
    constexpr std::size_t paddedRow = programVideoFormat.bytesPerRow() + 128;
    useWorld([](World& w) {
        w.camera.pixelBufferBytesPerRow = paddedRow;
        // With room for one frame, all three are accepted only if the hook empties the queue
        // before the command handles the next packet.
        w.camera.sinkQueueCapacity = 1;
    });
    Bytes input;
    const std::uint8_t seeds[] = {1, 2, 3};
    for (const std::uint8_t seed : seeds)
        test::appendVideo(input, seed);
    std::vector<std::uint8_t> received; // seeds of the frames found in the sink queue
    // Takes each acknowledged frame out of the sink queue, as the camera would.
    onReport = [&](const nlohmann::json& report) {
        // Skips the ready line, for which there is no frame in the queue.
        if (report != ack(1, true))
            return;
        auto queue = static_cast<CMSimpleQueueRef>(const_cast<void*>(platform::cameraSinkQueue()));
        auto sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue)));
        // A failed assertion leaves only this lambda and the command carries on; `received` then
        // stays short, and the comparison at the end fails as well.
        ASSERT_NE(sample, nullptr);
        CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
        CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        const auto* rows = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
        EXPECT_EQ(CVPixelBufferGetBytesPerRow(pixels), paddedRow);
        // Frames must come out in the order sent: the first acknowledgement is checked against
        // seed 1, the second against 2, the third against 3.
        const std::uint8_t seed = seeds[received.size()];
        const Bytes frame = test::videoFrame(seed);
        bool same = true;
        // Rows start paddedRow apart in the buffer but bytesPerRow() apart in the packet, so they
        // are compared one at a time and the padding is left out.
        for (std::size_t row = 0; row < programVideoFormat.height; ++row)
            same = same &&
                   std::memcmp(rows + row * paddedRow, frame.data() + row * programVideoFormat.bytesPerRow(),
                               programVideoFormat.bytesPerRow()) == 0;
        EXPECT_TRUE(same) << "frame " << int(seed);
        CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        // Whoever takes a sample out of the queue owns it. Without this release the final object
        // count would be above `liveBefore`.
        CFRelease(sample);
        received.push_back(seed);
    };
    const long liveBefore = platform::liveObjectCount();

    EXPECT_EQ(run(input), 0);

    EXPECT_EQ(reports(), (std::vector<nlohmann::json>{ready, ack(1, true), ack(1, true), ack(1, true)}));
    EXPECT_EQ(received, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(platform::liveObjectCount(), liveBefore);
}

} // namespace
} // namespace ostrel::relay
