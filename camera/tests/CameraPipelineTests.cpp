// The frame pipeline as scripted scenarios on the virtual clock. Feeding
// clients hold their completions unless a scenario says otherwise, so every
// completion runs at a clock time the scenario chose.
#include "CameraConstants.hpp"
#include "CameraTestSupport.hpp"
#include "OstrelCameraSources.hpp"

#include <gtest/gtest.h>

namespace testing_ = ostrel::platform::testing;
using namespace ostrel;
using namespace ostrel::camera;
using namespace ostrel::camera::testsupport;
using testing_::CompletionDelivery;
using testing_::ExtensionClient;
using testing_::ReceivedSample;

namespace {

constexpr char sourceStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E241";
constexpr char sinkStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E242";
constexpr std::uint64_t start = 1'000'000'000;
constexpr std::uint64_t interval = 33'333'333;
constexpr std::uint64_t tickAt(std::uint64_t n) {
    return start + n * interval;
}

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        testing_::World world;
        world.codeIdentities = {bridgeIdentity(bridgePid), bridgeIdentity(secondBridgePid)};
        testing_::setWorld(world);
        testing_::setMainBundleInfoDictionary({{"OstrelTeamIdentifier", std::string(team)}});
        testing_::useVirtualClock(start);
        liveBefore = testing_::liveObjectCount();
        source = OstrelCameraProviderSource::create();
        camera = source->camera();
    }
    void TearDown() override {
        reader.reset();
        feeder.reset();
        if (camera)
            settle();
        camera.reset();
        source.reset();
        releaseKept();
        // Everything the pipeline made or received has been released.
        EXPECT_EQ(testing_::liveObjectCount(), liveBefore);
        testing_::reset();
    }

    std::shared_ptr<ExtensionClient> connect(std::optional<std::string> signingID, std::int32_t pid) {
        return ExtensionClient::connect(source->provider(), {std::move(signingID), pid, std::nullopt});
    }
    void startReader() {
        reader = connect(std::nullopt, 900);
        ASSERT_TRUE(reader->startStream(sourceStreamID));
        settle();
    }
    void startFeeder(CompletionDelivery delivery = CompletionDelivery::held) {
        feeder = connect(relaySigningIdentifier, bridgePid);
        feeder->setCompletionDelivery(delivery);
        ASSERT_TRUE(feeder->startStream(sinkStreamID));
        settle();
    }
    // Queues a program frame carrying `marker`; returns its pixel buffer, of
    // which the fixture keeps a reference, so that who else holds it shows.
    CVPixelBufferRef feed(std::uint64_t marker) {
        CMSampleBufferRef sample = makeFrame(marker);
        CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
        kept.push_back(CVPixelBufferRetain(pixels));
        feeder->enqueue(sample);
        CFRelease(sample);
        return pixels;
    }
    // References to `pixels` besides the fixture's: once the sink's sample
    // buffer is gone, 1 while the camera keeps it as its newest frame.
    static long holders(CVPixelBufferRef pixels) { return CFGetRetainCount(pixels) - 1; }
    void releaseKept() {
        for (CVPixelBufferRef pixels : kept)
            CVPixelBufferRelease(pixels);
        kept.clear();
    }
    // Timers alive: the camera's, while it is feeding or read.
    static long timers() { return testing_::liveDispatchTimerCount(); }
    void deliver() {
        ASSERT_TRUE(feeder->deliverHeldCompletion());
        settle();
    }
    void settle() { testsupport::settle(); }
    // Moves the clock to `when` (no earlier than now) and lets the pipeline finish.
    void advanceTo(std::uint64_t when) {
        testing_::advanceClock(when - testing_::hostTimeNanoseconds());
        settle();
    }
    // A new camera and clock for the next case of a table.
    void restart() {
        reader.reset();
        feeder.reset();
        settle();
        camera.reset();
        releaseKept();
        source = OstrelCameraProviderSource::create();
        camera = source->camera();
        testing_::useVirtualClock(start);
    }
    std::vector<ReceivedSample> received() { return reader->received(); }
    std::uint64_t sent() { return testing_::sentSampleBuffers(*camera->output()->stream()); }
    std::vector<testing_::ScheduledOutputRecord> notified() {
        return testing_::scheduledOutputs(*camera->input()->stream());
    }

    long liveBefore = 0;
    std::shared_ptr<OstrelCameraProviderSource> source;
    std::shared_ptr<OstrelCameraDeviceSource> camera;
    std::shared_ptr<ExtensionClient> reader, feeder;
    std::vector<CVPixelBufferRef> kept;
};

void expectBlackAt(const ReceivedSample& sample, std::uint64_t when) {
    EXPECT_TRUE(sample.black);
    EXPECT_EQ(sample.hostTimeInNanoseconds, when);
    EXPECT_EQ(CMTimeCompare(sample.presentationTime,
                            CMTime{static_cast<CMTimeValue>(when), 1'000'000'000, kCMTimeFlags_Valid, 0}),
              0);
}

TEST_F(Pipeline, AReaderAloneGetsBlackFramesAt30PerSecondTheFirstAtOnce) {
    startReader();
    ASSERT_EQ(received().size(), 1u); // before the clock moved at all
    for (std::uint64_t n = 1; n < 30; ++n)
        advanceTo(tickAt(n));
    const auto frames = received();
    ASSERT_EQ(frames.size(), 30u);
    for (std::uint64_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE(n);
        expectBlackAt(frames[n], tickAt(n));
        EXPECT_EQ(frames[n].width, 1280u);
        EXPECT_EQ(frames[n].height, 720u);
        EXPECT_EQ(frames[n].pixelFormat, 0x42475241u);
        EXPECT_EQ(frames[n].discontinuity, 0u);
        EXPECT_EQ(CMTimeCompare(frames[n].duration, CMTimeMake(1, 30)), 0);
        EXPECT_TRUE(CMTIME_IS_INVALID(frames[n].decodeTime));
    }
    // Nothing is due between two ticks.
    advanceTo(tickAt(30) - 1);
    EXPECT_EQ(received().size(), 30u);
    advanceTo(tickAt(30));
    EXPECT_EQ(received().size(), 31u);
}

TEST_F(Pipeline, TheSinkAloneIsConsumedAndNotifiedButNothingIsSent) {
    settle();
    const long idle = timers();
    feeder = connect(relaySigningIdentifier, bridgePid);
    feeder->setCompletionDelivery(CompletionDelivery::immediate);
    feed(1);
    feed(2);
    ASSERT_TRUE(feeder->startStream(sinkStreamID));
    settle();
    advanceTo(tickAt(1));
    advanceTo(tickAt(2));
    EXPECT_EQ(sent(), 0u);
    const auto outputs = notified();
    ASSERT_EQ(outputs.size(), 2u);
    // The first tick, at once, found both waiting and drained them together.
    EXPECT_EQ(outputs[0].sequenceNumber, 1u);
    EXPECT_EQ(outputs[0].hostTimeInNanoseconds, tickAt(0));
    EXPECT_EQ(outputs[1].sequenceNumber, 2u);
    EXPECT_EQ(outputs[1].hostTimeInNanoseconds, tickAt(0));
    // One request per tick afterwards, each finding nothing.
    EXPECT_EQ(feeder->consumeRequests(), 4u);
    EXPECT_EQ(timers(), idle + 1); // the timer, for the next tick
}

TEST_F(Pipeline, TheNewestFrameIsSentByReferenceWithEachTicksTime) {
    startReader();
    startFeeder();
    CVPixelBufferRef pixels = feed(0xF00D);
    // Feeding, nothing accepted yet: black. The tick asks for the frame.
    advanceTo(tickAt(1));
    advanceTo(tickAt(1) + 5);
    deliver();
    EXPECT_EQ(holders(pixels), 1); // the camera keeps it, the sample buffer is gone
    const auto outputs = notified();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].sequenceNumber, 1u);
    EXPECT_EQ(outputs[0].hostTimeInNanoseconds, tickAt(1) + 5);
    for (std::uint64_t n = 2; n <= 4; ++n)
        advanceTo(tickAt(n));
    const auto frames = received();
    ASSERT_EQ(frames.size(), 5u);
    expectBlackAt(frames[0], tickAt(0));
    expectBlackAt(frames[1], tickAt(1));
    for (std::uint64_t n = 2; n <= 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(frames[n].pixelBuffer, pixels); // the sink's own buffer, not a copy
        EXPECT_EQ(frames[n].leadingBytes, 0xF00Du);
        EXPECT_EQ(frames[n].hostTimeInNanoseconds, tickAt(n));
        EXPECT_EQ(CMTimeCompare(frames[n].presentationTime, CMTime{static_cast<CMTimeValue>(tickAt(n)),
                                                                   1'000'000'000, kCMTimeFlags_Valid, 0}),
                  0);
    }
}

TEST_F(Pipeline, AFrameIsFreshForExactlyHalfASecond) {
    struct Case {
        const char* name;
        std::uint64_t age; // of the frame at tick 20
        bool fresh;
    };
    const Case cases[] = {{"exactly 0.5 s", 500'000'000, true}, {"1 ns beyond", 500'000'001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startReader();
        startFeeder();
        CVPixelBufferRef pixels = feed(7);
        advanceTo(tickAt(20) - c.age); // between ticks 4 and 5
        deliver();
        for (std::uint64_t n = 5; n <= 20; ++n)
            advanceTo(tickAt(n));
        const auto frames = received();
        ASSERT_EQ(frames.back().hostTimeInNanoseconds, tickAt(20));
        EXPECT_EQ(frames[frames.size() - 2].pixelBuffer, pixels);
        EXPECT_EQ(frames.back().pixelBuffer == pixels, c.fresh);
        EXPECT_EQ(frames.back().black, !c.fresh);
        advanceTo(tickAt(21));
        EXPECT_TRUE(received().back().black);
        restart();
    }
}

TEST_F(Pipeline, ASinkRestartedWithinHalfASecondSendsNothingUntilANewFrameOrTheHalfSecond) {
    startReader();
    startFeeder();
    CVPixelBufferRef first = feed(1);
    advanceTo(tickAt(1)); // asks for frame 1
    advanceTo(tickAt(2) - 10);
    deliver(); // accepted 10 ns before tick 2
    advanceTo(tickAt(2));
    EXPECT_EQ(received().back().leadingBytes, 1u);

    ASSERT_TRUE(feeder->stopStream(sinkStreamID));
    settle();
    EXPECT_EQ(holders(first), 0); // the camera let go of it
    advanceTo(tickAt(3));
    expectBlackAt(received().back(), tickAt(3)); // not feeding: black

    ASSERT_TRUE(feeder->startStream(sinkStreamID));
    settle();
    const std::uint64_t before = received().size();
    // Feeding again, the last frame is recent but gone: nothing at all.
    for (std::uint64_t n = 4; n <= 16; ++n)
        advanceTo(tickAt(n));
    EXPECT_EQ(received().size(), before);
    // Tick 17 comes 0.5 s + 5 ns after the acceptance: black.
    advanceTo(tickAt(17));
    ASSERT_EQ(received().size(), before + 1);
    expectBlackAt(received().back(), tickAt(17));
    // A new frame is forwarded as soon as it has been accepted.
    CVPixelBufferRef pixels = feed(2);
    while (feeder->heldCompletions() > 0)
        deliver(); // requests made while nothing was waiting
    advanceTo(tickAt(18));
    deliver();
    advanceTo(tickAt(19));
    EXPECT_EQ(received().back().pixelBuffer, pixels);
}

TEST_F(Pipeline, FramesOfAnotherSizeOrFormatAreDroppedWithoutNotification) {
    struct Case {
        const char* name;
        std::size_t width, height;
        OSType format;
    };
    const Case cases[] = {{"1920 x 1080", 1920, 1080, kCVPixelFormatType_32BGRA},
                          {"another width", 1920, 720, kCVPixelFormatType_32BGRA},
                          {"another height", 1280, 1080, kCVPixelFormatType_32BGRA},
                          {"another pixel format", 1280, 720, kCVPixelFormatType_32ARGB}};
    startReader();
    startFeeder(CompletionDelivery::immediate);
    CVPixelBufferRef good = feed(1);
    advanceTo(tickAt(1));
    ASSERT_EQ(holders(good), 1);
    std::uint64_t tick = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMSampleBufferRef wrong = makeFrame(2, c.width, c.height, c.format);
        ASSERT_NE(wrong, nullptr);
        feeder->enqueue(wrong);
        CFRelease(wrong);
        const std::uint64_t requests = feeder->consumeRequests();
        advanceTo(tickAt(tick++));
        EXPECT_EQ(feeder->consumeRequests(), requests + 1);
        EXPECT_EQ(feeder->queuedSampleBuffers(), 0u);
        EXPECT_EQ(holders(good), 1);
        // The request is over: the next tick asks again.
        advanceTo(tickAt(tick++));
        EXPECT_EQ(feeder->consumeRequests(), requests + 2);
        EXPECT_EQ(received().back().pixelBuffer, good);
    }
    EXPECT_EQ(notified().size(), 1u);
}

TEST_F(Pipeline, ACompletionFromAnEndedFeedingEpochChangesNothing) {
    enum class Ending { stop, disconnect, stopAndRestart };
    struct Case {
        const char* name;
        Ending ending;
    };
    const Case cases[] = {{"after a stop", Ending::stop},
                          {"after a disconnect", Ending::disconnect},
                          {"after a stop and a restart in between", Ending::stopAndRestart}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startReader();
        startFeeder();
        CVPixelBufferRef old = feed(1);
        advanceTo(tickAt(1)); // its request is outstanding (held)
        ASSERT_EQ(feeder->heldCompletions(), 1u);
        if (c.ending == Ending::disconnect) {
            feeder->disconnect();
        } else {
            ASSERT_TRUE(feeder->stopStream(sinkStreamID));
        }
        settle();
        if (c.ending == Ending::stopAndRestart) {
            ASSERT_TRUE(feeder->startStream(sinkStreamID));
            feed(2);
            advanceTo(tickAt(2)); // a request of the new epoch
            ASSERT_EQ(feeder->heldCompletions(), 2u);
        }
        const std::uint64_t requests = feeder->consumeRequests();
        deliver(); // the old epoch's completion, carrying frame 1
        EXPECT_EQ(holders(old), 0);
        EXPECT_TRUE(notified().empty());
        // Nor does it end the new epoch's request: the next tick asks for
        // nothing more (and without a feed nothing is asked at all).
        advanceTo(tickAt(3));
        EXPECT_EQ(feeder->consumeRequests(), requests);
        if (c.ending == Ending::stopAndRestart) {
            deliver(); // the new epoch's completion is accepted
            EXPECT_EQ(notified().size(), 1u);
            EXPECT_EQ(notified()[0].sequenceNumber, 2u);
        }
        restart();
    }
}

TEST_F(Pipeline, MoreBuffersWaitingAreDrainedAtOnce) {
    startReader();
    feeder = connect(relaySigningIdentifier, bridgePid);
    feeder->setCompletionDelivery(CompletionDelivery::immediate);
    CVPixelBufferRef oldest = feed(1);
    CVPixelBufferRef middle = feed(2);
    CVPixelBufferRef newest = feed(3);
    ASSERT_TRUE(feeder->startStream(sinkStreamID));
    settle();
    EXPECT_EQ(feeder->consumeRequests(), 0u); // starting does not consume; the next tick does
    // One tick, three requests: each completion said more were waiting but the last.
    advanceTo(tickAt(1));
    EXPECT_EQ(feeder->consumeRequests(), 3u);
    const auto outputs = notified();
    ASSERT_EQ(outputs.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outputs[i].sequenceNumber, i + 1);
        EXPECT_EQ(outputs[i].hostTimeInNanoseconds, tickAt(1));
    }
    EXPECT_EQ(holders(oldest), 0);
    EXPECT_EQ(holders(middle), 0);
    EXPECT_EQ(holders(newest), 1);
    advanceTo(tickAt(2));
    EXPECT_EQ(received().back().pixelBuffer, newest);
    EXPECT_EQ(feeder->consumeRequests(), 4u);
}

TEST_F(Pipeline, ADepartedBridgesLateStopNeverEndsTheNextBridgesFeeding) {
    startReader();
    startFeeder(CompletionDelivery::immediate);
    const auto departed = feeder;
    departed->disconnect(); // the system stops its sink, then reports it gone
    settle();
    feeder = connect(relaySigningIdentifier, secondBridgePid);
    feeder->setCompletionDelivery(CompletionDelivery::immediate);
    ASSERT_TRUE(feeder->startStream(sinkStreamID));
    settle();
    EXPECT_FALSE(departed->stopStream(sinkStreamID));
    settle();
    CVPixelBufferRef pixels = feed(5);
    advanceTo(tickAt(1)); // consumed at this tick, sent at the next
    advanceTo(tickAt(2));
    ASSERT_FALSE(received().empty());
    EXPECT_EQ(received().back().pixelBuffer, pixels);
}

TEST_F(Pipeline, MoreStopsThanStartsLeaveNoReaders) {
    startReader();
    const long withTimer = timers();
    EXPECT_TRUE(reader->stopStream(sourceStreamID));
    // Stops beyond the client's starts never reach the stream.
    for (int stop = 0; stop < 2; ++stop)
        EXPECT_FALSE(reader->stopStream(sourceStreamID));
    settle();
    EXPECT_EQ(timers(), withTimer - 1); // no reader left: the timer is gone
    // One start makes one reader again, served at once; one stop leaves none.
    reader->clearReceived();
    ASSERT_TRUE(reader->startStream(sourceStreamID));
    settle();
    EXPECT_EQ(timers(), withTimer);
    ASSERT_EQ(received().size(), 1u);
    expectBlackAt(received()[0], start);
    ASSERT_TRUE(reader->stopStream(sourceStreamID));
    settle();
    EXPECT_EQ(timers(), withTimer - 1);
}

TEST_F(Pipeline, TheTimerRunsExactlyWhileFeedingOrRead) {
    settle();
    const long idle = timers();
    startReader();
    startFeeder();
    CVPixelBufferRef pixels = feed(1);
    advanceTo(tickAt(1));
    deliver();
    EXPECT_EQ(timers(), idle + 1);

    // The last reader stops while the sink is fed: the timer keeps running,
    // consuming at every tick, sending nothing.
    ASSERT_TRUE(reader->stopStream(sourceStreamID));
    settle();
    EXPECT_EQ(timers(), idle + 1);
    EXPECT_EQ(holders(pixels), 1);
    const std::uint64_t sentBefore = sent();
    CVPixelBufferRef second = feed(2);
    advanceTo(tickAt(2));
    EXPECT_EQ(feeder->heldCompletions(), 1u);
    deliver();
    EXPECT_EQ(sent(), sentBefore);
    EXPECT_EQ(holders(pixels), 0);
    EXPECT_EQ(holders(second), 1);

    // The sink stops with no reader left: timer cancelled, frame released.
    ASSERT_TRUE(feeder->stopStream(sinkStreamID));
    settle();
    EXPECT_EQ(timers(), idle);
    EXPECT_EQ(holders(second), 0);
    advanceTo(tickAt(10));
    EXPECT_EQ(feeder->consumeRequests(), 2u);

    // A reader alone again, then the sink starting and stopping under it:
    // the timer stays for the reader.
    ASSERT_TRUE(reader->startStream(sourceStreamID));
    ASSERT_TRUE(feeder->startStream(sinkStreamID));
    settle();
    ASSERT_TRUE(feeder->stopStream(sinkStreamID));
    settle();
    EXPECT_EQ(timers(), idle + 1);
    const std::uint64_t frames = received().size();
    advanceTo(tickAt(11));
    EXPECT_EQ(received().size(), frames + 1);
    ASSERT_TRUE(reader->stopStream(sourceStreamID));
    settle();
    EXPECT_EQ(timers(), idle);
}

TEST_F(Pipeline, APoolThatCannotSupplyABlackFrameSendsNothingThatTickOnly) {
    testing_::injectStatus("CVPixelBufferPoolCreatePixelBuffer", kCVReturnPoolAllocationFailed, 0, 1);
    startReader();
    EXPECT_TRUE(received().empty());
    advanceTo(tickAt(1));
    ASSERT_EQ(received().size(), 1u);
    expectBlackAt(received()[0], tickAt(1));
}

TEST_F(Pipeline, NoSampleBufferThisTickWhenNoneCanBeMade) {
    testing_::injectStatus("CMSampleBufferCreateForImageBuffer", kCMSampleBufferError_AllocationFailed, 0, 1);
    startReader();
    EXPECT_TRUE(received().empty());
    advanceTo(tickAt(1));
    ASSERT_EQ(received().size(), 1u);
    expectBlackAt(received()[0], tickAt(1));
}

TEST_F(Pipeline, ACameraReleasedWithWorkOutstandingLeavesItUndone) {
    startReader();
    startFeeder();
    feed(1);
    advanceTo(tickAt(1));
    ASSERT_EQ(feeder->heldCompletions(), 1u);
    const std::uint64_t frames = reader->receivedCount();
    const std::weak_ptr<OstrelCamera> gone = camera->ostrelCamera();
    camera.reset();
    source.reset();
    EXPECT_TRUE(gone.expired());
    // The held completion and later ticks find no camera and do nothing.
    EXPECT_TRUE(feeder->deliverHeldCompletion());
    testing_::advanceClock(interval);
    EXPECT_EQ(reader->receivedCount(), frames);
}

} // namespace
