/*
 * Implements rational media times, a 64-bit value over a 32-bit timescale with flags, and the host
 * clock that hands them out. Building a time from integers or seconds answers a bad argument with
 * the invalid time instead of an error code, and arithmetic passes invalidity on, so callers test
 * the result. Addition and subtraction share one helper that stays in integers when the common
 * timescale fits and goes through seconds otherwise. The two dictionary functions use the same
 * four keys in the same order, so a time written by one can be read by the other.
 */
#include <CoreMedia/CMSync.h>
#include <CoreMedia/CMTime.h>
#include <OstrelPlatform/CFRuntime.hpp>
#include <OstrelPlatform/Clock.hpp>

#include <cmath>
#include <numeric>

using namespace ostrel::platform;

namespace {

// Exact arithmetic on a common timescale when it fits, as the platform does
// for the small timescales media uses.
CMTime combine(CMTime a, CMTime b, int sign) {
    // kCMTimeInvalid has timescale 0, so this test also keeps it away from the divisions below.
    if (!CMTIME_IS_VALID(a) || !CMTIME_IS_VALID(b))
        return kCMTimeInvalid;
    // Worked out in 64 bits because the result can outgrow a 32-bit scale: 600 and 1'000'000'000
    // give 3'000'000'000, which takes the fallback through seconds.
    const std::int64_t common = std::lcm<std::int64_t>(a.timescale, b.timescale);
    if (common <= INT32_MAX) {
        // For 1/24 + 1/30 the common scale is 120, so the value is 1 * 5 + 1 * 4 = 9, giving
        // 9/120; with sign -1 it is 1/120.
        const std::int64_t value = a.value * (common / a.timescale) + sign * b.value * (common / b.timescale);
        return CMTime{value, static_cast<CMTimeScale>(common), kCMTimeFlags_Valid, 0};
    }
    // The finer of the two scales is kept to lose as little as possible, and the result carries
    // the rounded flag if the sum does not land on a whole tick.
    return CMTimeMakeWithSeconds(CMTimeGetSeconds(a) + sign * CMTimeGetSeconds(b),
                                 std::max(a.timescale, b.timescale));
}

// Holds no time itself: it is an object for callers to refer to, while CMClockGetTime reads
// hostTimeNanoseconds().
class HostClock final : public CFObject {
public:
    HostClock() : CFObject(CFTypeKind::clock, true) {}
};

} // namespace

extern "C" {

const CMTime kCMTimeInvalid = {0, 0, 0, 0};
// The timescale is 1 rather than 0 so that dividing by it gives 0 seconds.
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};

CMTime CMTimeMake(SInt64 value, SInt32 timescale) {
    if (timescale <= 0)
        return kCMTimeInvalid;
    return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

CMTime CMTimeMakeWithSeconds(Float64 seconds, SInt32 preferredTimescale) {
    // NaN and infinity have no integer form, so they must be stopped before the cast to
    // CMTimeValue.
    if (preferredTimescale <= 0 || !std::isfinite(seconds))
        return kCMTimeInvalid;
    const double scaled = seconds * preferredTimescale;
    // 0.5 s at scale 600 is exactly 300 and stays unflagged; 0.1 s at scale 24 is about 2.4,
    // becomes 2 and is flagged as rounded.
    const double rounded = std::round(scaled);
    CMTime time{static_cast<CMTimeValue>(rounded), preferredTimescale, kCMTimeFlags_Valid, 0};
    if (rounded != scaled)
        time.flags |= kCMTimeFlags_HasBeenRounded;
    return time;
}

Float64 CMTimeGetSeconds(CMTime time) {
    // NaN cannot be mistaken for a real time, and CMTimeMakeWithSeconds turns it back into an
    // invalid time.
    if (!CMTIME_IS_VALID(time))
        return NAN;
    return static_cast<Float64>(time.value) / static_cast<Float64>(time.timescale);
}

SInt32 CMTimeCompare(CMTime first, CMTime second) {
    const bool firstValid = CMTIME_IS_VALID(first), secondValid = CMTIME_IS_VALID(second);
    // Invalid times sort before valid ones and compare equal to each other.
    if (!firstValid || !secondValid)
        return firstValid == secondValid ? 0 : (firstValid ? 1 : -1);
    // Cross-multiplication in 128 bits is exact for every 64-bit value and 32-bit scale.
    const __int128 left = static_cast<__int128>(first.value) * second.timescale;
    // 1/2 against 2/4 compares 1 * 4 with 2 * 2 and finds them equal. The order holds only while
    // both timescales are positive.
    const __int128 right = static_cast<__int128>(second.value) * first.timescale;
    return left < right ? -1 : left > right ? 1 : 0;
}

CMTime CMTimeSubtract(CMTime minuend, CMTime subtrahend) {
    return combine(minuend, subtrahend, -1);
}
CMTime CMTimeAdd(CMTime first, CMTime second) {
    return combine(first, second, 1);
}

const CFStringRef kCMTimeValueKey = CFSTR("value");
const CFStringRef kCMTimeScaleKey = CFSTR("timescale");
const CFStringRef kCMTimeEpochKey = CFSTR("epoch");
const CFStringRef kCMTimeFlagsKey = CFSTR("flags");

CFDictionaryRef CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef allocator) {
    // All fields are widened to SInt64 so one number type serves the four of them; the order must
    // match keys below.
    const SInt64 fields[] = {time.value, time.timescale, time.epoch, time.flags};
    const void* keys[] = {kCMTimeValueKey, kCMTimeScaleKey, kCMTimeEpochKey, kCMTimeFlagsKey};
    const void* values[4] = {};
    for (int i = 0; i < 4; ++i)
        values[i] = CFNumberCreate(allocator, kCFNumberSInt64Type, &fields[i]);
    CFDictionaryRef dictionary = CFDictionaryCreate(
        allocator, keys, values, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary's value callbacks retain the numbers, so the references from CFNumberCreate
    // are dropped here.
    for (const void* value : values)
        CFRelease(value);
    return dictionary;
}

CMTime CMTimeMakeFromDictionary(CFDictionaryRef dictionary) {
    if (dictionary == nullptr)
        return kCMTimeInvalid;
    SInt64 fields[4] = {};
    const CFStringRef keys[] = {kCMTimeValueKey, kCMTimeScaleKey, kCMTimeEpochKey, kCMTimeFlagsKey};
    // All four entries must be present and be numbers; one missing or of another type makes the
    // whole time invalid. The type is checked before the number is read.
    for (int i = 0; i < 4; ++i) {
        const auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, keys[i]));
        if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID() ||
            !CFNumberGetValue(number, kCFNumberSInt64Type, &fields[i]))
            return kCMTimeInvalid;
    }
    // The keys list epoch before flags but CMTime stores flags first, hence index 3 before index
    // 2.
    return CMTime{fields[0], static_cast<CMTimeScale>(fields[1]), static_cast<CMTimeFlags>(fields[3]),
                  fields[2]};
}

CMClockRef CMClockGetHostTimeClock(void) {
    // Created once on first use and never deleted, so each caller gets the same clock.
    static HostClock* clock = new HostClock;
    return reinterpret_cast<CMClockRef>(static_cast<CFObject*>(clock));
}

CMTime CMClockGetTime(CMClockRef clock) {
    if (clock == nullptr)
        return kCMTimeInvalid;
    // The scale is one tick per nanosecond: 1'500'000'000 ticks read as 1.5 s.
    return CMTime{static_cast<CMTimeValue>(hostTimeNanoseconds()), 1'000'000'000, kCMTimeFlags_Valid, 0};
}

} // extern "C"
