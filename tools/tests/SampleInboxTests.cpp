// The hand-over between the platform's announcing thread and the viewer's
// main thread, with real threads (run under ThreadSanitizer): every sample
// arrives once, in order, and nothing is left unreleased, also when the
// viewer detaches while the platform is still announcing.
#include <SampleInbox.hpp>

#include <OstrelPlatform/Testing.hpp>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel::tools {
namespace {

namespace platform = ostrel::platform::testing;
constexpr auto farAway = std::chrono::hours(1);

// A small BGRA sample whose presentation time carries its number.
CMSampleBufferRef makeSample(std::int64_t number) {
    CVPixelBufferRef pixels = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 16, 16, kCVPixelFormatType_32BGRA, nullptr, &pixels),
              kCVReturnSuccess);
    CMVideoFormatDescriptionRef description = nullptr;
    CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 16, 16, nullptr,
                                   &description);
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(number, 1'000'000'000), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, description,
                                       &timing, &sample);
    CFRelease(description);
    CVPixelBufferRelease(pixels);
    return sample;
}

// The platform's side: puts samples into its queue (dropping one when the
// queue is full, as a reader that does not drain loses its own frames) and
// announces each.
struct Platform {
    explicit Platform(SampleInbox& inbox) : inbox(inbox) {
        CMSimpleQueueCreate(kCFAllocatorDefault, 3, &queue);
        CFRetain(queue); // the reader's reference, handed to the inbox
        inbox.attach(queue);
    }
    ~Platform() {
        while (const void* element = CMSimpleQueueDequeue(queue))
            CFRelease(element);
        CFRelease(queue);
    }
    void send(std::int64_t number) {
        CMSampleBufferRef sample = makeSample(number);
        if (CMSimpleQueueEnqueue(queue, sample) != 0) {
            CFRelease(sample);
            dropped.fetch_add(1, std::memory_order_relaxed); // read after join
        }
        inbox.takeWaiting(number);
    }

    SampleInbox& inbox;
    CMSimpleQueueRef queue = nullptr;
    std::atomic<int> dropped{0};
};

std::int64_t numberOf(CMSampleBufferRef sample) {
    return CMSampleBufferGetPresentationTimeStamp(sample).value;
}

TEST(SampleInboxTest, EverySampleArrivesOnceInOrderWithItsDeliveryTime) {
    const long liveBefore = platform::liveObjectCount();
    {
        SampleInbox inbox;
        Platform source(inbox);
        constexpr int samples = 2'000;
        std::thread announcer([&] {
            for (int number = 1; number <= samples; ++number)
                source.send(number);
            inbox.wake();
        });
        int received = 0;
        std::int64_t previous = 0;
        while (const auto next = inbox.waitForSample(std::chrono::steady_clock::now() + farAway)) {
            const std::int64_t number = numberOf(next->sample);
            EXPECT_GT(number, previous);
            EXPECT_EQ(next->deliveryTime, number) << "stamped when taken out";
            previous = number;
            ++received;
            CFRelease(next->sample);
        }
        announcer.join();
        EXPECT_EQ(received + source.dropped.load(std::memory_order_relaxed), samples);
    }
    EXPECT_EQ(platform::liveObjectCount(), liveBefore);
}

TEST(SampleInboxTest, DetachingWhileThePlatformAnnouncesLeavesNothingBehind) {
    const long liveBefore = platform::liveObjectCount();
    {
        SampleInbox inbox;
        Platform source(inbox);
        std::atomic<bool> detached{false};
        std::thread announcer([&] {
            // Until well after the detach: announcements then find no queue.
            for (int number = 1, after = 0; after < 200; ++number) {
                source.send(number);
                if (detached.load(std::memory_order_acquire)) // the detach happened before
                    ++after;
            }
        });
        for (int taken = 0; taken < 50;)
            if (const auto next = inbox.waitForSample(std::chrono::steady_clock::now() + farAway)) {
                CFRelease(next->sample);
                ++taken;
            }
        inbox.detach();
        detached.store(true, std::memory_order_release); // publishes the detach to the announcer
        EXPECT_FALSE(inbox.attached());
        announcer.join();
        EXPECT_FALSE(inbox.waitForSample(std::chrono::steady_clock::now()).has_value());
    }
    EXPECT_EQ(platform::liveObjectCount(), liveBefore);
}

} // namespace
} // namespace ostrel::tools
