// One tick of the camera's frame pipeline while forwarding the newest sink
// frame, next to one tick that sends a black frame and to a memcpy of one
// program frame, all measured in this run on the virtual clock. Each tick
// is timed from advancing the clock to the end of the work it queued (one
// queue round trip, through the platform's drain of the camera's queue,
// included in both ticks).
#include "CameraTestSupport.hpp"
#include "OstrelCameraSources.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dispatch/dispatch.h>

namespace testing_ = ostrel::platform::testing;
using namespace ostrel;
using namespace ostrel::camera;
using namespace ostrel::camera::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 300;
constexpr std::uint64_t interval = 33'333'333;
constexpr char sourceStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E241";
constexpr char sinkStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E242";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class Work> double medianMicroseconds(Work work) {
    std::vector<double> times;
    times.reserve(rounds);
    for (int round = 0; round < rounds; ++round) {
        const auto begin = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    return median(std::move(times));
}

void prepareWorld() {
    testing_::World world;
    world.codeIdentities = {bridgeIdentity(bridgePid)};
    testing_::setWorld(world);
    testing_::setMainBundleInfoDictionary({{"OstrelTeamIdentifier", std::string(team)}});
    testing_::useVirtualClock();
}

struct Forwarding {
    double microseconds = 0;
    std::uint64_t sends = 0;
    std::uint64_t sinkBufferSends = 0; // sends whose pixels were the sink frame itself
};

Forwarding forwardingTicks() {
    prepareWorld();
    auto source = OstrelCameraProviderSource::create();
    auto reader = testing_::ExtensionClient::connect(source->provider(), {std::nullopt, 900, std::nullopt});
    auto feeder = testing_::ExtensionClient::connect(source->provider(),
                                                     {relaySigningIdentifier, bridgePid, std::nullopt});
    reader->setReading(true, false);
    feeder->setCompletionDelivery(testing_::CompletionDelivery::immediate);
    CMSampleBufferRef frame = makeFrame(1);
    const void* pixels = CMSampleBufferGetImageBuffer(frame);
    feeder->enqueue(frame);
    reader->startStream(sourceStreamID);
    feeder->startStream(sinkStreamID);
    // The clock must not move while the timer is being armed on the queue.
    settle();
    testing_::advanceClock(interval); // the frame is taken and becomes the newest
    settle();
    reader->clearReceived();

    // Steady forwarding: the bridge delivers one frame per tick (the same
    // buffer again, so no pixels are written on its side either), the tick
    // takes it and sends the newest by reference.
    Forwarding result;
    result.microseconds = medianMicroseconds([&] {
        feeder->enqueue(frame);
        testing_::advanceClock(interval);
        settle();
    });
    for (const auto& sample : reader->received()) {
        ++result.sends;
        result.sinkBufferSends += sample.pixelBuffer == pixels;
    }
    CFRelease(frame);
    feeder.reset();
    reader.reset();
    settle();
    return result;
}

double blackTicks() {
    prepareWorld();
    auto source = OstrelCameraProviderSource::create();
    auto reader = testing_::ExtensionClient::connect(source->provider(), {std::nullopt, 900, std::nullopt});
    reader->setReading(false, false);
    reader->startStream(sourceStreamID);
    settle();
    const double microseconds = medianMicroseconds([&] {
        testing_::advanceClock(interval);
        settle();
    });
    reader.reset();
    settle();
    return microseconds;
}

// The Dispatch machinery alone: a timer with an empty handler on a queue of
// its own, timed the same way as the camera's ticks.
double emptyTicks() {
    prepareWorld();
    dispatch_queue_t queue = dispatch_queue_create("com.ostrel.bench.empty", DISPATCH_QUEUE_SERIAL);
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), interval, 2'000'000);
    dispatch_source_set_event_handler(timer, [] {});
    dispatch_resume(timer);
    dispatch_sync(queue, [] {});
    const double microseconds = medianMicroseconds([&] {
        testing_::advanceClock(interval);
        testing_::drainDispatchQueue("com.ostrel.bench.empty");
    });
    dispatch_source_cancel(timer);
    dispatch_release(timer);
    dispatch_release(queue);
    return microseconds;
}

double frameCopies() {
    std::vector<std::uint8_t> from(ostrel::programVideoFormat.frameBytes(), 0x40),
        to(ostrel::programVideoFormat.frameBytes(), 0);
    return medianMicroseconds([&] {
        std::memcpy(to.data(), from.data(), from.size());
        // Keeps the copy from being optimised away.
        asm volatile("" : : "r"(to.data()) : "memory");
    });
}

} // namespace

int main() {
    const Forwarding forwarding = forwardingTicks();
    const double black = blackTicks();
    const double empty = emptyTicks();
    const double copy = frameCopies();
    testing_::reset();

    const std::uint64_t copiedBytes =
        (forwarding.sends - forwarding.sinkBufferSends) * ostrel::programVideoFormat.frameBytes();
    // Wall time of the measuring harness, not what a tick costs: each figure
    // includes the hand-offs of advancing the virtual clock and draining the
    // queue. CameraTimerCostBench measures the work and wake-ups of a tick.
    std::printf("Camera frame pipeline, wall time of the measuring harness (virtual clock, advance to queue "
                "drain), median of %d rounds each\n",
                rounds);
    std::printf("  %-48s %10.1f us\n", "forwarding tick (newest sink frame, by reference)",
                forwarding.microseconds);
    std::printf("  %-48s %10.1f us\n", "black-frame tick (pool buffer cleared)", black);
    const std::string copyName =
        "memcpy of one frame (" + std::to_string(ostrel::programVideoFormat.frameBytes()) + " bytes)";
    std::printf("  %-48s %10.1f us\n", copyName.c_str(), copy);
    std::printf("  %-48s %10.1f us\n", "empty timer tick (the queue's own cost)", empty);
    std::printf("  %-48s %10.3f\n", "forwarding tick / memcpy", forwarding.microseconds / copy);
    std::printf("  %-48s %10.3f\n", "black-frame tick / memcpy", black / copy);
    std::printf("  %-48s %10.3f\n", "forwarding tick / black-frame tick", forwarding.microseconds / black);
    std::printf("  %-48s %10.3f\n", "(forwarding - empty) / memcpy",
                (forwarding.microseconds - empty) / copy);
    std::printf("  %-48s %10.3f\n", "(black - empty) / memcpy", (black - empty) / copy);
    std::printf("  pixel bytes copied by forwarding ticks: %llu (%llu of %llu frames sent were the sink's "
                "own buffer)\n",
                static_cast<unsigned long long>(copiedBytes),
                static_cast<unsigned long long>(forwarding.sinkBufferSends),
                static_cast<unsigned long long>(forwarding.sends));
    return copiedBytes == 0 ? 0 : 1;
}
