/*
 * Runs the program output against a simulated camera, microphone and platform, and checks what
 * reaches the sink queue and the output unit and what stays alive afterwards. The fixture tests
 * share one path: useWorld() shapes the world and arms a fault, start() builds and starts the
 * output, queueVideo() or pushAudio() feeds it, and resetting `output` runs the teardown that
 * expectAllReleased() measures. That order matters, because start() works on the world installed
 * before it and the release checks compare with a count taken in SetUp(). The render test needs no
 * started output: it calls the callback directly with hand-built buffer lists.
 */
#include "ProgramOutput.hpp"

#include "PacketBytes.hpp"
#include "PlatformFixture.hpp"

#include <Ostrel/Shared.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::relay {
namespace {

using test::FaultSpec;
using test::platform::World;
namespace platform = test::platform;

// Asks the simulation anew on every call, so a loop that installs a new world per case does not
// keep the queue of the previous one. The casts only drop the const that the CMSimpleQueue calls
// do not take; the tests never release the queue itself.
CMSimpleQueueRef sinkQueue() {
    return static_cast<CMSimpleQueueRef>(const_cast<void*>(platform::cameraSinkQueue()));
}

// Writes `frame` into the rows beginFrame() gives, as the packet intake
// reads it there, and ends the frame; false when it was dropped.
bool queueVideo(ProgramOutput& output, const test::Bytes& frame) {
    const VideoFrameDestination destination = output.beginFrame();
    if (destination.rows == nullptr)
        return false;
    // Source and destination advance by their own row lengths. If the buffer's rows are 192 bytes
    // longer than the format's, row 1 starts at bytesPerRow() in `frame` but at bytesPerRow() +
    // 192 in the destination, so one memcpy of the whole frame would shear the picture.
    for (std::size_t row = 0; row < programVideoFormat.height; ++row)
        std::memcpy(destination.rows + row * destination.bytesPerRow,
                    frame.data() + row * programVideoFormat.bytesPerRow(), programVideoFormat.bytesPerRow());
    // Also false when the frame was written but the queue refused its sample, so a false result
    // alone does not say whether beginFrame() or endFrame() dropped it.
    return output.endFrame();
}

class ProgramOutputTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Counted after the base class has installed its world, so whatever the simulation itself
        // keeps alive belongs to the baseline and is not taken for a leak.
        liveAtStart = platform::liveObjectCount();
    }

    // Starts a new ProgramOutput; returns the message start() threw, if any.
    std::optional<std::string> start() {
        // Kept in the fixture even when start() throws, so that a test can destroy the
        // half-started output and check its teardown. Reset `output` before calling this again:
        // the assignment builds the new object before it destroys the old one.
        output = std::make_unique<ProgramOutput>();
        try {
            // Only std::runtime_error becomes a message; an exception of another type escapes and
            // fails the test.
            output->start();
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    // Nothing the output set up is left running or alive.
    void expectAllReleased() {
        // Call this after output.reset() and after releasing each sample the test dequeued, since
        // a sample still held counts as a live object.
        EXPECT_FALSE(platform::cameraSinkActivity().streamRunning);
        EXPECT_FALSE(platform::microphoneActivity().outputUnitRunning);
        EXPECT_EQ(platform::liveObjectCount(), liveAtStart);
    }

    long liveAtStart = 0;
    std::unique_ptr<ProgramOutput> output;
};

TEST_F(ProgramOutputTest, StartFailsAtEachStepWithItsTextAndTeardownReleasesWhatWasSetUp) {
    struct Case {
        const char* name;
        std::function<void(World&)> shape;
        FaultSpec fault;
        const char* message;
        bool cameraWasStarted; // so teardown stops the sink stream
    };
    // The cases follow the order of the steps in start(), camera before audio, so the flag turns
    // true once the sink stream has started. The "stream start" case is still false: the call
    // fails, and a stream that never started must not be stopped. A fault name with a colon
    // singles out one property, which lets the three AudioUnitSetProperty cases fail at different
    // steps.
    const Case cases[] = {
        {"camera missing",
         [](World& w) { w.camera.present = false; },
         {},
         "Install and enable both Ostrel devices before starting",
         false},
        {"microphone missing",
         [](World& w) { w.microphone.present = false; },
         {},
         "Install and enable both Ostrel devices before starting",
         false},
        {"stream list size",
         nullptr,
         {"CMIOObjectGetPropertyDataSize:kCMIODevicePropertyStreams", -50},
         "Find camera input (-50)",
         false},
        {"stream list read",
         nullptr,
         {"CMIOObjectGetPropertyData:kCMIODevicePropertyStreams", -51},
         "Read camera streams (-51)",
         false},
        {"no output stream",
         [](World& w) { w.camera.outputStreams = 0; },
         {},
         "Ostrel camera input is unavailable",
         false},
        {"two output streams",
         [](World& w) { w.camera.outputStreams = 2; },
         {},
         "Ostrel camera input is unavailable",
         false},
        {"queue", nullptr, {"CMIOStreamCopyBufferQueue", 560227442}, "Open camera queue (560227442)", false},
        {"format",
         nullptr,
         {"CMVideoFormatDescriptionCreate", -12710},
         "Create video format (-12710)",
         false},
        {"pool", nullptr, {"CVPixelBufferPoolCreate", -6691}, "Create camera buffers (-6691)", false},
        {"stream start", nullptr, {"CMIODeviceStartStream", -50}, "Start camera input (-50)", false},
        {"no HAL output component",
         [](World& w) { w.halOutputComponent = false; },
         {},
         "CoreAudio output is unavailable",
         true},
        {"unit", nullptr, {"AudioComponentInstanceNew", -108}, "Create audio output (-108)", true},
        {"enable output",
         nullptr,
         {"AudioUnitSetProperty:kAudioOutputUnitProperty_EnableIO", -10879},
         "Enable audio output (-10879)",
         true},
        {"select microphone",
         nullptr,
         {"AudioUnitSetProperty:kAudioOutputUnitProperty_CurrentDevice", -50},
         "Select Ostrel audio (-50)",
         true},
        {"format of the callback",
         nullptr,
         {"AudioUnitSetProperty:kAudioUnitProperty_StreamFormat", -10868},
         "Set audio format (-10868)",
         true},
        {"callback",
         nullptr,
         {"AudioUnitSetProperty:kAudioUnitProperty_SetRenderCallback", -10877},
         "Set audio callback (-10877)",
         true},
        {"initialise", nullptr, {"AudioUnitInitialize", -10875}, "Initialize audio (-10875)", true},
        {"start audio", nullptr, {"AudioOutputUnitStart", -10867}, "Start audio (-10867)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case also has to clear the faults and counts of the case before.
        // Otherwise the first armed fault would stop all later cases at its own step, and
        // startCount would not be 0 or 1 again.
        useWorld(c.shape, c.fault);

        // An empty optional never equals a string, so a start() that wrongly succeeds fails here
        // too.
        EXPECT_EQ(start(), c.message);
        output.reset();

        // Read after the reset because the stop happens in the destructor; sampled earlier,
        // stopCount would still be 0 in the cases where the camera had started.
        const auto sink = platform::cameraSinkActivity();
        EXPECT_EQ(sink.startCount, c.cameraWasStarted ? 1 : 0);
        EXPECT_EQ(sink.stopCount, c.cameraWasStarted ? 1 : 0);
        expectAllReleased();
    }
}

TEST_F(ProgramOutputTest, AMicrophoneTheUnitCannotSelectFailsAtThatStep) {
    useWorld([](World& w) { w.microphone.selectable = false; });
    const auto error = start();
    ASSERT_TRUE(error.has_value());
    // The status comes from the simulation here and not from an injected fault, so only the step's
    // text is checked and the number is left open.
    EXPECT_TRUE(error->starts_with("Select Ostrel audio (")) << *error;
    output.reset();
    expectAllReleased();
}

TEST_F(ProgramOutputTest, StartRunsBothFeedsAndTeardownStopsAndReleasesThem) {
    useWorld(nullptr);
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_TRUE(platform::cameraSinkActivity().streamRunning);
    EXPECT_TRUE(platform::microphoneActivity().outputUnitRunning);
    EXPECT_NE(sinkQueue(), nullptr);

    output.reset();
    EXPECT_EQ(platform::cameraSinkActivity().stopCount, 1);
    expectAllReleased();
}

TEST_F(ProgramOutputTest, VideoQueuesAStampedSampleOfTheFrame) {
    // Freezes the time the output reads: 7,000,000,000 ns at a timescale of 1,000,000,000 is
    // exactly 7 s, which the presentation stamp below must equal.
    platform::useVirtualClock(7'000'000'000);
    useWorld(nullptr);
    ASSERT_EQ(start(), std::nullopt);
    const auto frame = test::videoFrame(5);

    ASSERT_TRUE(queueVideo(*output, frame));

    ASSERT_EQ(CMSimpleQueueGetCount(sinkQueue()), 1);
    // Dequeuing hands the queue's reference to the test, which must release it. The pixel buffer
    // taken from the sample is only borrowed and must not be used after that release.
    auto sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(sinkQueue())));
    // CMTimeCompare compares the times themselves, so a duration of 1/30 s passes whatever
    // timescale it is stored with.
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDuration(sample), CMTimeMake(1, 30)), 0);
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(sample),
                            CMTimeMake(7'000'000'000, 1'000'000'000)),
              0);
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample)));
    const CMVideoDimensions dimensions =
        CMVideoFormatDescriptionGetDimensions(CMSampleBufferGetFormatDescription(sample));
    EXPECT_EQ(dimensions.width, 1280);
    EXPECT_EQ(dimensions.height, 720);
    CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(pixels), kCVPixelFormatType_32BGRA);
    EXPECT_TRUE(CVPixelBufferIsIOSurfaceBacked(pixels));
    // The base address may only be read by the CPU between lock and unlock, and the unlock must
    // pass the same read-only flag as the lock.
    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixels);
    for (std::size_t row = 0; row < programVideoFormat.height; ++row)
        ASSERT_EQ(std::memcmp(base + row * bytesPerRow, frame.data() + row * programVideoFormat.bytesPerRow(),
                              programVideoFormat.bytesPerRow()),
                  0)
            << "row " << row;
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    CFRelease(sample);

    output.reset();
    expectAllReleased();
}

TEST_F(ProgramOutputTest, VideoCopiesRowsIntoPaddedBuffersAndLeavesThePaddingAlone) {
    // The extra 192 bytes make a row longer than the picture needs, so code that takes the
    // buffer's row length to be the format's fails here.
    constexpr std::size_t paddedRow = programVideoFormat.bytesPerRow() + 192;
    useWorld([](World& w) { w.camera.pixelBufferBytesPerRow = paddedRow; });
    ASSERT_EQ(start(), std::nullopt);

    // The first frame's buffer goes back to the pool with its padding marked...
    ASSERT_TRUE(queueVideo(*output, test::videoFrame(1)));
    auto first = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(sinkQueue())));
    CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(first);
    ASSERT_EQ(CVPixelBufferGetBytesPerRow(pixels), paddedRow);
    CVPixelBufferLockBaseAddress(pixels, 0);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    // Marks only the tail of each row, from bytesPerRow() up to paddedRow. The marks serve twice:
    // they show a write that runs past a row's end, and they identify this buffer when the pool
    // hands it out again.
    for (std::size_t row = 0; row < programVideoFormat.height; ++row)
        std::memset(base + row * paddedRow + programVideoFormat.bytesPerRow(), 0xEE,
                    paddedRow - programVideoFormat.bytesPerRow());
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    // Drops the last hold on the buffer. While the sample lived, the pool would have to give the
    // next frame another buffer, and the padding check below would prove nothing.
    CFRelease(first);

    // ... and the next frame lands in it row by row, the padding untouched.
    const auto frame = test::videoFrame(2);
    // Goes through beginFrame() and endFrame() by hand instead of queueVideo(), because the row
    // address is needed later to show that the sample carries the same memory, without a copy in
    // between.
    const VideoFrameDestination destination = output->beginFrame();
    ASSERT_NE(destination.rows, nullptr);
    EXPECT_EQ(destination.bytesPerRow, paddedRow);
    for (std::size_t row = 0; row < programVideoFormat.height; ++row)
        std::memcpy(destination.rows + row * paddedRow, frame.data() + row * programVideoFormat.bytesPerRow(),
                    programVideoFormat.bytesPerRow());
    ASSERT_TRUE(output->endFrame());
    auto second = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(sinkQueue())));
    pixels = CMSampleBufferGetImageBuffer(second);
    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    // The rows handed out are the queued pixel buffer's own memory.
    EXPECT_EQ(CVPixelBufferGetBaseAddress(pixels), destination.rows);
    const auto* rows = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    const std::vector<std::uint8_t> marked(paddedRow - programVideoFormat.bytesPerRow(), 0xEE);
    // Gathered over all rows and reported once, as a different buffer would otherwise fail on
    // every one of them. Picture bytes are asserted row by row, since a mismatch there names the
    // broken row.
    bool reused = true;
    for (std::size_t row = 0; row < programVideoFormat.height; ++row) {
        ASSERT_EQ(std::memcmp(rows + row * paddedRow, frame.data() + row * programVideoFormat.bytesPerRow(),
                              programVideoFormat.bytesPerRow()),
                  0)
            << "row " << row;
        reused = reused && std::memcmp(rows + row * paddedRow + programVideoFormat.bytesPerRow(),
                                       marked.data(), marked.size()) == 0;
    }
    EXPECT_TRUE(reused) << "the padding changed, or the pool handed out another buffer";
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    CFRelease(second);

    output.reset();
    expectAllReleased();
}

TEST_F(ProgramOutputTest, AFullQueueDropsTheFrameWithoutTakingABuffer) {
    struct Case {
        const char* name;
        std::function<void(World&)> shape;
        int framesBefore; // frames queued by the bridge itself before the one under test
    };
    const Case cases[] = {
        {"queue the camera left full",
         [](World& w) { w.camera.sinkQueueMode = platform::SinkQueueMode::full; }, 0},
        {"queue filled by the bridge", [](World& w) { w.camera.sinkQueueCapacity = 2; }, 2},
    };
    const auto frame = test::videoFrame(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useWorld(c.shape);
        ASSERT_EQ(start(), std::nullopt);
        // With a capacity of 2, these two frames fill the queue and the frame under test is the
        // third. They are left in the queue on purpose, so the release check after teardown also
        // covers samples nobody dequeued.
        for (int i = 0; i < c.framesBefore; ++i)
            ASSERT_TRUE(queueVideo(*output, frame));
        // Taken after the queue is filled, so the samples already waiting are part of the count
        // and only the dropped frame could change it.
        const long live = platform::liveObjectCount();
        // Taking a buffer now would throw: the drop must come first.
        platform::injectStatus("CVPixelBufferPoolCreatePixelBuffer", -6690);

        EXPECT_FALSE(queueVideo(*output, frame));

        EXPECT_EQ(platform::liveObjectCount(), live);
        output.reset();
        expectAllReleased();
    }
}

TEST_F(ProgramOutputTest, AFrameNotEndedIsNeverQueuedAndGoesBackToThePool) {
    struct Case {
        const char* name;
        std::function<void(ProgramOutput&)> leave; // what happens to a begun frame instead of endFrame()
        bool untilTeardown;                        // nothing: the destructor finds it begun
    };
    const Case cases[] = {
        {"abandoned", [](ProgramOutput& o) { o.abandonFrame(); }, false},
        {"abandoned twice",
         [](ProgramOutput& o) {
             o.abandonFrame();
             o.abandonFrame();
         },
         false},
        {"another frame begun over it, then abandoned",
         [](ProgramOutput& o) {
             // A failed ASSERT leaves only this lambda, not the test, so the checks after `leave`
             // still run. Beginning again must give up the first buffer, or the live count would
             // stay above its earlier value after the single abandonFrame().
             ASSERT_NE(o.beginFrame().rows, nullptr);
             o.abandonFrame();
         },
         false},
        {"left begun at teardown", [](ProgramOutput&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useWorld(nullptr);
        ASSERT_EQ(start(), std::nullopt);
        const long live = platform::liveObjectCount();
        const VideoFrameDestination destination = output->beginFrame();
        ASSERT_NE(destination.rows, nullptr);
        // Fills only the first 100 rows, like a frame whose input stopped partway, so what is
        // given up is a partly written buffer.
        std::memset(destination.rows, 0x11, 100 * programVideoFormat.bytesPerRow());

        c.leave(*output);

        // Skipped for the teardown case, where the frame is still begun: its buffer is rightly
        // alive, and endFrame() would queue it instead of returning false.
        if (!c.untilTeardown) {
            EXPECT_EQ(platform::liveObjectCount(), live);
            EXPECT_FALSE(output->endFrame()) << "no frame is begun";
        }
        EXPECT_EQ(CMSimpleQueueGetCount(sinkQueue()), 0);
        output.reset();
        expectAllReleased();
    }
}

TEST_F(ProgramOutputTest, ARefusedEnqueueReleasesTheSample) {
    struct Case {
        const char* name;
        std::function<void(World&)> shape;
        FaultSpec fault;
    };
    const Case cases[] = {
        {"queue refuses", [](World& w) { w.camera.sinkQueueMode = platform::SinkQueueMode::refuse; }, {}},
        {"enqueue fails", nullptr, {"CMSimpleQueueEnqueue", -12773}},
    };
    const auto frame = test::videoFrame(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useWorld(c.shape, c.fault);
        ASSERT_EQ(start(), std::nullopt);
        // One refused frame goes first, so objects made once on first use, such as a pool's
        // buffer, are already in the count. After that, a leak of one sample per frame would raise
        // it by at least three.
        EXPECT_FALSE(queueVideo(*output, frame));
        // A leaked sample would keep itself and its pixel buffer alive.
        const long live = platform::liveObjectCount();
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(queueVideo(*output, frame));
        EXPECT_EQ(platform::liveObjectCount(), live);
        output.reset();
        expectAllReleased();
    }
}

TEST_F(ProgramOutputTest, VideoFailsWithTheStepTextWhenAFrameCannotBeMade) {
    struct Case {
        const char* name;
        FaultSpec fault;
        const char* message;
    };
    const Case cases[] = {
        {"no pixel buffer", {"CVPixelBufferPoolCreatePixelBuffer", -6690}, "Allocate frame (-6690)"},
        {"no sample buffer", {"CMSampleBufferCreateForImageBuffer", -12730}, "Create frame sample (-12730)"},
        // Locking gave no memory to write to: fail instead of writing through null.
        {"no base address", {"CVPixelBufferGetBaseAddress", -1}, "Camera frame buffer is unusable"},
    };
    const auto frame = test::videoFrame(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useWorld(nullptr);
        ASSERT_EQ(start(), std::nullopt);
        // Armed only after start() has succeeded, so the error can come from nothing but the
        // frame. For the base address the number only makes the call fail: it returns a pointer,
        // not a status, and the expected text has no number.
        platform::injectStatus(c.fault.call, c.fault.status);
        std::optional<std::string> error;
        try {
            queueVideo(*output, frame);
        } catch (const std::runtime_error& thrown) {
            error = thrown.what();
        }
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(CMSimpleQueueGetCount(sinkQueue()), 0);
        output.reset();
        expectAllReleased();
    }
}

// What render gets from the output unit, with room for two buffers.
struct BufferList {
    // AudioBufferList declares a single AudioBuffer, so room for a second is added and the sum
    // rounded up to whole 8-byte words: with 24 and 16 bytes, (24 + 16 + 7) / 8 gives 5 words. The
    // list points into this object's own vectors, so a copy would still point at the original's.
    explicit BufferList(std::size_t frames, std::uint32_t buffers = 1)
        : storage((sizeof(AudioBufferList) + sizeof(AudioBuffer) + 7) / 8), first(frames), second(frames) {
        // Both entries are filled in whatever the count says; render learns of them only through
        // this number, so a count of 0 or 1 hides the rest.
        list()->mNumberBuffers = buffers;
        buffer(0) = AudioBuffer{2, static_cast<UInt32>(frames * sizeof(AudioFrame)), first.data()};
        buffer(1) = AudioBuffer{2, static_cast<UInt32>(frames * sizeof(AudioFrame)), second.data()};
        // The mark can be told from anything render may write: silence is 0, and the ring frames
        // in the test have a positive left sample.
        std::fill(first.begin(), first.end(), AudioFrame{-9.0f, -9.0f});
        std::fill(second.begin(), second.end(), AudioFrame{-9.0f, -9.0f});
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage.data()); }
    AudioBuffer& buffer(std::size_t index) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data()) + offsetof(AudioBufferList, mBuffers);
        return reinterpret_cast<AudioBuffer*>(bytes)[index];
    }

    std::vector<std::uint64_t> storage; // 8-byte aligned, like the real list
    std::vector<AudioFrame> first;
    std::vector<AudioFrame> second;
};

TEST(ProgramOutputRender, PullsTheRingIntoOneInterleavedBufferAndRefusesOtherShapes) {
    struct Case {
        const char* name;
        std::uint32_t buffers;
        std::size_t roomFrames; // frames the buffer has room for
        bool nullData;
        std::size_t waiting; // frames in the ring
        OSStatus status;
        std::size_t delivered;
    };
    constexpr UInt32 asked = 512;
    // Each refused shape has 100 frames waiting, so a callback that consumed them before refusing
    // would show in the read index. Room for 511 frames is one short of the 512 asked for and must
    // be refused outright, not filled partway.
    const Case cases[] = {
        {"empty ring: silence", 1, 512, false, 0, noErr, 0},
        {"200 frames waiting, then silence", 1, 512, false, 200, noErr, 200},
        {"more room than asked", 1, 600, false, 100, noErr, 100},
        {"two buffers", 2, 512, false, 100, kAudio_ParamError, 0},
        {"no buffers", 0, 512, false, 100, kAudio_ParamError, 0},
        {"room for fewer frames", 1, 511, false, 100, kAudio_ParamError, 0},
        {"no memory behind the buffer", 1, 512, true, 100, kAudio_ParamError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = std::make_unique<ProgramOutput>();
        std::vector<AudioFrame> frames(c.waiting);
        // Samples start at 1, so no ring frame looks like silence and each one shows its position.
        for (std::size_t i = 0; i < frames.size(); ++i)
            frames[i] = AudioFrame{static_cast<float>(i + 1), -static_cast<float>(i + 1)};
        ASSERT_TRUE(output->pushAudio(frames.data(), frames.size()));
        BufferList buffers(c.roomFrames, c.buffers);
        if (c.nullData)
            buffers.buffer(0).mData = nullptr;
        AudioUnitRenderActionFlags flags = 0;
        const AudioTimeStamp stamp{};

        EXPECT_EQ(ProgramOutput::render(output.get(), &flags, &stamp, 0, asked, buffers.list()), c.status);

        EXPECT_EQ(flags, 0u);
        // The size stays as it was given: with room for 600 frames and 512 asked, it still says
        // 600 frames.
        EXPECT_EQ(buffers.buffer(0).mDataByteSize, c.roomFrames * sizeof(AudioFrame));
        EXPECT_EQ(output->stagedAudioPositions().readIndex, c.delivered);
        const AudioFrame untouched{-9.0f, -9.0f};
        // With room for 600 and 100 waiting, frames 0 to 99 come from the ring, 100 to 511 are
        // silence and 512 to 599 keep the mark. A refused call leaves the mark everywhere. memcmp
        // compares bits, so a negative zero would not pass as silence.
        for (std::size_t k = 0; k < c.roomFrames; ++k) {
            AudioFrame expected = untouched;
            if (c.status == noErr && k < c.delivered)
                expected = frames[k];
            else if (c.status == noErr && k < asked)
                expected = AudioFrame{0.0f, 0.0f};
            ASSERT_EQ(std::memcmp(&buffers.first[k], &expected, sizeof expected), 0) << "frame " << k;
            ASSERT_EQ(std::memcmp(&buffers.second[k], &untouched, sizeof untouched), 0);
        }
    }
}

// Audio pushed into the ring reaches the microphone through the unit's own thread.
TEST_F(ProgramOutputTest, AudioInTheRingIsPlayedIntoTheMicrophoneInOrder) {
    useWorld(nullptr);
    ASSERT_EQ(start(), std::nullopt);
    // At most 4,096 frames waiting, so the render thread never skips any.
    std::vector<AudioFrame> frames(3'000);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = AudioFrame{static_cast<float>(i + 1), -static_cast<float>(i + 1)};
    // The base for the wait below, so it is read before the push. 3,000 frames take six cycles of
    // 512, or 3,072 frames; if one cycle misses them that makes 3,584, still within the 4,024
    // waited for.
    const std::uint64_t playedBefore = platform::microphoneActivity().framesRendered;
    ASSERT_TRUE(output->pushAudio(frames.data(), frames.size()));
    // One more cycle than the frames: the one running at the push may have missed them.
    ASSERT_TRUE(platform::waitForMicrophoneFrames(playedBefore + frames.size() + 2 * 512));
    // Stops the unit before its samples are read, so the recording no longer grows while it is
    // compared.
    output.reset();

    const std::vector<float> played = platform::microphoneSamples();
    std::size_t first = 0;
    // Skips the silence played before the push. The first left sample is 1, so the search stops
    // exactly on it and `first` is the index of a left sample, with its right one next.
    while (first < played.size() && played[first] == 0.0f)
        ++first;
    // Guards the indexing below: each frame takes two samples, so 3,000 frames need 6,000 from
    // `first` on.
    ASSERT_LE(first + frames.size() * 2, played.size());
    // Expects the frames back to back, so a gap, a repeat or a swapped channel fails at the first
    // frame it touches.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(played[first + 2 * i], frames[i].left) << "frame " << i;
        ASSERT_EQ(played[first + 2 * i + 1], frames[i].right) << "frame " << i;
    }
    for (std::size_t i = first + frames.size() * 2; i < played.size(); ++i)
        ASSERT_EQ(played[i], 0.0f) << "sample " << i << " after the last frame";
    expectAllReleased();
}

} // namespace
} // namespace ostrel::relay
