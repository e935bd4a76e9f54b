/*
 * Checks CoreMedia times, the host clock, sample buffers and the simple queue. The tests are
 * independent of each other, but they share the process-wide live object count and clock, so a
 * test that switches the clock has to switch it back. Times are checked by exact rational
 * arithmetic and by a round trip through a dictionary. Sample buffers are checked for what they
 * keep alive, and the queue first in one thread and then between a producer and a consumer.
 */
#include <CoreMedia/CoreMedia.h>
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace platform = ostrel::platform::testing;

namespace {

TEST(CoreMedia, TimesCompareExactlyAcrossTimescales) {
    // Cross-multiplied, 1 * 1,000,000,000 is ten more than 33,333,333 * 30 = 999,999,990, so 1/30
    // is greater. The gap is about a third of a nanosecond, which rounding to nanoseconds would
    // lose.
    EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 30), CMTimeMake(33'333'333, 1'000'000'000)), 1);
    EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 2), CMTimeMake(500'000'000, 1'000'000'000)), 0);
    // An invalid time sorts before a valid one.
    EXPECT_EQ(CMTimeCompare(kCMTimeInvalid, kCMTimeZero), -1);
    // Over a common timescale this is 9/6 - 2/6 = 7/6.
    const CMTime difference = CMTimeSubtract(CMTimeMake(3, 2), CMTimeMake(1, 3));
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(difference), 7.0 / 6.0);
    EXPECT_FALSE(CMTIME_IS_VALID(CMTimeSubtract(kCMTimeInvalid, kCMTimeZero)));
}

TEST(CoreMedia, ATimeSurvivesItsDictionaryAndAnythingElseIsInvalid) {
    const long liveBefore = platform::liveObjectCount();
    // Besides a plain time, this covers a negative value with a non-zero epoch and the invalid
    // time, which must also produce a dictionary.
    for (const CMTime time : {CMTimeMake(1, 30), CMTime{-7, 600, kCMTimeFlags_Valid, 3}, kCMTimeInvalid}) {
        SCOPED_TRACE(time.value);
        const CFDictionaryRef dictionary = CMTimeCopyAsDictionary(time, kCFAllocatorDefault);
        ASSERT_NE(dictionary, nullptr);
        const CMTime back = CMTimeMakeFromDictionary(dictionary);
        // Fields are compared one by one because CMTimeCompare would call 1/2 and 2/4 equal and
        // miss a changed representation.
        EXPECT_EQ(back.value, time.value);
        EXPECT_EQ(back.timescale, time.timescale);
        EXPECT_EQ(back.flags, time.flags);
        EXPECT_EQ(back.epoch, time.epoch);
        CFRelease(dictionary);
    }
    const CFDictionaryRef empty =
        CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMakeFromDictionary(empty)));
    EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMakeFromDictionary(nullptr)));
    CFRelease(empty);
    EXPECT_EQ(platform::liveObjectCount(), liveBefore);
}

TEST(CoreMedia, HostClockReadsThePlatformClock) {
    // The argument is in nanoseconds, so the clock starts at five seconds and stands at
    // 5,000,000,250 after the advance.
    platform::useVirtualClock(5'000'000'000);
    const CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
    EXPECT_EQ(now.value, 5'000'000'000);
    EXPECT_EQ(now.timescale, 1'000'000'000);
    platform::advanceClock(250);
    EXPECT_EQ(CMClockGetTime(CMClockGetHostTimeClock()).value, 5'000'000'250);
    // The clock is shared by the process and these tests have no fixture to reset it, so later
    // tests would otherwise keep reading the virtual one.
    platform::useRealClock();
}

TEST(CoreMedia, SampleBufferHoldsItsImageAndRefusesAMismatchedFormat) {
    const long before = platform::liveObjectCount();
    CVPixelBufferRef pixels = nullptr;
    ASSERT_EQ(
        CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, kCVPixelFormatType_32BGRA, nullptr, &pixels), 0);
    CMVideoFormatDescriptionRef format = nullptr, other = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1280, 720,
                                             nullptr, &format),
              0);
    ASSERT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1920, 1080,
                                             nullptr, &other),
              0);
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(7, 1), kCMTimeInvalid};

    CMSampleBufferRef sample = nullptr;
    // The other format says 1920 by 1080 while the image is 1280 by 720.
    EXPECT_EQ(CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, other,
                                                 &timing, &sample),
              kCMSampleBufferError_InvalidMediaFormat);
    ASSERT_EQ(CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, format,
                                                 &timing, &sample),
              0);
    // Drops the test's own reference, so the pointer comparison below looks at an image held only
    // by the sample.
    CFRelease(pixels);
    EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), pixels) << "the sample keeps the image alive";
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample).value, 7);
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDuration(sample), CMTimeMake(1, 30)), 0);
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample)));
    CFRelease(sample);
    CFRelease(format);
    CFRelease(other);
    EXPECT_EQ(platform::liveObjectCount(), before);
}

TEST(CoreMedia, SimpleQueueHasARealCapacityAndCount) {
    CMSimpleQueueRef queue = nullptr;
    EXPECT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, 0, &queue), kCMSimpleQueueError_ParameterOutOfRange);
    ASSERT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, 2, &queue), 0);
    // The queue stores bare pointers, so the addresses of local integers serve as distinct
    // elements and need no retain or release.
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, &a), 0);
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, &b), 0);
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, &c), kCMSimpleQueueError_QueueIsFull);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 2);
    EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 2);
    EXPECT_EQ(CMSimpleQueueDequeue(queue), &a);
    // Taking out the first element freed one of the two slots. The dequeues below must still
    // return b before c.
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, &c), 0) << "wraps around";
    EXPECT_EQ(CMSimpleQueueDequeue(queue), &b);
    EXPECT_EQ(CMSimpleQueueDequeue(queue), &c);
    // Null means the queue is empty, so null cannot be used as an element.
    EXPECT_EQ(CMSimpleQueueDequeue(queue), nullptr);
    CFRelease(queue);
}

TEST(CoreMedia, SimpleQueuePassesElementsInOrderBetweenThreads) {
    CMSimpleQueueRef queue = nullptr;
    // Four slots for 20,000 elements make it likely that each side has to wait for the other many
    // times.
    ASSERT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, 4, &queue), 0);
    constexpr std::uintptr_t count = 20000;
    std::thread producer([&] {
        // The numbers travel as pointer values and start at 1, because 0 would look like an empty
        // queue. The counter moves on only after a successful enqueue, so a full queue delays a
        // number but does not skip it.
        for (std::uintptr_t i = 1; i <= count;) {
            if (CMSimpleQueueEnqueue(queue, reinterpret_cast<const void*>(i)) == 0)
                ++i;
            else
                std::this_thread::yield();
        }
    });
    std::uintptr_t expected = 1;
    while (expected <= count) {
        if (const void* element = CMSimpleQueueDequeue(queue)) {
            // Comparing with the next expected number catches a lost, repeated or reordered
            // element at once.
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(element), expected);
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    // The producer uses the queue by reference, so it must have finished before the queue is
    // released.
    producer.join();
    CFRelease(queue);
}

} // namespace
