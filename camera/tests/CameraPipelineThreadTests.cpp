// The frame pipeline on the real clock with real threads: completions on the
// framework's thread, starts, stops, admissions and queries from several
// threads at once. Run under ThreadSanitizer; frames carry their own number
// at both ends, so a torn or out-of-order frame shows.
#include "CameraConstants.hpp"
#include "CameraTestSupport.hpp"
#include "OstrelCameraSources.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace testing_ = ostrel::platform::testing;
using namespace ostrel;
using namespace ostrel::camera;
using namespace ostrel::camera::testsupport;
using testing_::CompletionDelivery;
using testing_::ExtensionClient;

namespace {

// Drives the camera's provider through client connections, first with a feeder, a reader, a
// restarting viewer and a refused second bridge working at once, then with six bridges contending
// for the sink. The fixture gives each test a fresh world and provider, and afterwards waits for
// the live object count to return to where it began. Worker threads share only atomics and the
// objects under test. The order of frames is judged on the test's own thread, once the workers are
// joined and the streaming clients have disconnected.
constexpr char sourceStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E241";
constexpr char sinkStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E242";

class PipelineThreads : public ::testing::Test {
protected:
    void SetUp() override {
        testing_::reset();
        testing_::World world;
        // Pids 501 to 508 get a code identity. A client posing as a bridge must use one of them;
        // the readers' 900 and 901 have none.
        for (std::int32_t pid = bridgePid; pid < bridgePid + 8; ++pid)
            world.codeIdentities.push_back(bridgeIdentity(pid));
        testing_::setWorld(world);
        testing_::setMainBundleInfoDictionary({{"OstrelTeamIdentifier", std::string(team)}});
        // The baseline is read before the provider exists, so everything the provider creates must
        // be gone again by the end of TearDown.
        liveBefore = testing_::liveObjectCount();
        source = OstrelCameraProviderSource::create();
    }
    void TearDown() override {
        source.reset();
        // Completions still travelling on the framework's thread hold the last
        // sample buffers; they let go once they have run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (testing_::liveObjectCount() != liveBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(testing_::liveObjectCount(), liveBefore);
        testing_::reset();
    }
    std::shared_ptr<ExtensionClient> connect(std::optional<std::string> signingID, std::int32_t pid) {
        return ExtensionClient::connect(source->provider(), {std::move(signingID), pid, std::nullopt});
    }

    long liveBefore = 0;
    std::shared_ptr<OstrelCameraProviderSource> source;
};

TEST_F(PipelineThreads, FramesFlowWhileEveryoneCallsFromTheirOwnThread) {
    auto reader = connect(std::nullopt, 900);
    auto feeder = connect(relaySigningIdentifier, bridgePid);
    feeder->setCompletionDelivery(CompletionDelivery::frameworkThread);
    ASSERT_TRUE(reader->startStream(sourceStreamID));
    // The feeder takes the sink before any worker starts and keeps it until they are joined; the
    // refusals expected of the second bridge rest on that.
    ASSERT_TRUE(feeder->startStream(sinkStreamID));

    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    // The bridge: a new numbered frame whenever the sink queue has room.
    threads.emplace_back([&] {
        for (std::uint64_t marker = 1; running.load(std::memory_order_relaxed);) {
            // The number advances only when a frame is made, so queued frames carry 1, 2, 3 and so
            // on, and the queue is topped up only while it holds fewer than three.
            if (feeder->queuedSampleBuffers() < 3) {
                CMSampleBufferRef frame = makeFrame(marker++);
                feeder->enqueue(frame);
                // Drops the reference makeFrame handed over; kept, it would hold the live object
                // count above the baseline.
                CFRelease(frame);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the bridge's own pace
        }
    });
    // Other applications starting and stopping the source stream.
    threads.emplace_back([&] {
        auto viewer = connect(std::nullopt, 901);
        while (running.load(std::memory_order_relaxed)) {
            viewer->startStream(sourceStreamID);
            viewer->stopStream(sourceStreamID);
            // The second stop reaches a stream this viewer has already stopped, so a repeated stop
            // is exercised too.
            viewer->stopStream(sourceStreamID);
        }
    });
    // A second bridge knocking at the sink, and property queries.
    threads.emplace_back([&] {
        auto other = connect(relaySigningIdentifier, bridgePid + 1);
        while (running.load(std::memory_order_relaxed)) {
            EXPECT_FALSE(other->startStream(sinkStreamID));
            source->camera()->devicePropertiesForProperties({}, nullptr);
            source->camera()->input()->streamPropertiesForProperties({}, nullptr);
            source->camera()->input()->setStreamProperties(nullptr, nullptr);
            // A refused client that leaves must not free the feeder's hold; if it did, the next
            // attempt could be admitted and the expectation above would fail.
            other->disconnect();
            other = connect(relaySigningIdentifier, bridgePid + 1);
        }
    });

    ASSERT_TRUE(reader->waitForReceived(45, 30000));
    // Relaxed order is enough: the flag only ends the loops, and the joins order the workers'
    // writes before the checks below.
    running.store(false, std::memory_order_relaxed);
    for (auto& thread : threads)
        thread.join();
    feeder->disconnect();
    reader->disconnect();

    const auto frames = reader->received();
    std::uint64_t newest = 0, forwarded = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& frame = frames[i];
        ASSERT_TRUE(frame.pixelsInspected);
        if (i > 0) {
            EXPECT_GT(frame.hostTimeInNanoseconds, frames[i - 1].hostTimeInNanoseconds);
        }
        // Black frames are left out of the marker checks, but their host times have already been
        // compared above.
        if (frame.black)
            continue;
        ++forwarded;
        EXPECT_EQ(frame.leadingBytes, frame.trailingBytes); // not torn
        // Equality is allowed because one program frame may be sent more than once: markers 4, 4,
        // 5 pass, while 5 followed by 4 fails.
        EXPECT_GE(frame.leadingBytes, newest);              // never an older frame after a newer one
        newest = frame.leadingBytes;
    }
    // Without this, a run that delivered nothing but black frames would pass.
    EXPECT_GT(forwarded, 0u);
    const auto outputs = testing_::scheduledOutputs(*source->camera()->input()->stream());
    ASSERT_FALSE(outputs.empty());
    for (std::size_t i = 1; i < outputs.size(); ++i) {
        EXPECT_GT(outputs[i].sequenceNumber, outputs[i - 1].sequenceNumber);
        EXPECT_GE(outputs[i].hostTimeInNanoseconds, outputs[i - 1].hostTimeInNanoseconds);
    }
}

// The same clients compete in every round, so one that was refused must still be able to win
// later, and a sink left occupied shows as zero admissions in the next round.
TEST_F(PipelineThreads, BridgesRacingForTheSinkAdmitExactlyOne) {
    constexpr int bridges = 6, rounds = 10;
    std::vector<std::shared_ptr<ExtensionClient>> clients;
    for (int i = 0; i < bridges; ++i)
        clients.push_back(connect(relaySigningIdentifier, bridgePid + i));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> admitted{0};
        std::atomic<int> winner{-1};
        std::vector<std::thread> threads;
        for (int i = 0; i < bridges; ++i) {
            // The index is captured by value because the loop changes it; the rest may go by
            // reference since the threads are joined within the round.
            threads.emplace_back([&, i] {
                if (clients[i]->startStream(sinkStreamID)) {
                    admitted.fetch_add(1, std::memory_order_relaxed);
                    winner.store(i, std::memory_order_relaxed);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Has to stop the test on failure: with nobody admitted, winner is still -1 and would
        // index outside the vector.
        ASSERT_EQ(admitted.load(), 1);
        // The winner frees the sink, by stopping or by leaving.
        auto& held = clients[winner.load()];
        if (round % 2 == 0) {
            held->stopStream(sinkStreamID);
        } else {
            held->disconnect();
            // Since held is a reference, this replaces the vector's entry, and the next round
            // again has six connected clients with the same pids.
            held = connect(relaySigningIdentifier, bridgePid + winner.load());
        }
    }
}

} // namespace
