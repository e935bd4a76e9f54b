#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

typedef SInt64 CMTimeValue;
typedef SInt32 CMTimeScale;
typedef SInt64 CMTimeEpoch;
typedef UInt32 CMTimeFlags;

enum : CMTimeFlags {
    kCMTimeFlags_Valid = 1u << 0,
    kCMTimeFlags_HasBeenRounded = 1u << 1,
    kCMTimeFlags_PositiveInfinity = 1u << 2,
    kCMTimeFlags_NegativeInfinity = 1u << 3,
    kCMTimeFlags_Indefinite = 1u << 4,
};

typedef struct {
    CMTimeValue value;
    CMTimeScale timescale;
    CMTimeFlags flags;
    CMTimeEpoch epoch;
} CMTime;

extern const CMTime kCMTimeInvalid;
extern const CMTime kCMTimeZero;

CMTime CMTimeMake(SInt64 value, SInt32 timescale);
CMTime CMTimeMakeWithSeconds(Float64 seconds, SInt32 preferredTimescale);
Float64 CMTimeGetSeconds(CMTime time);
// -1, 0 or 1; an invalid time compares below every valid one.
SInt32 CMTimeCompare(CMTime first, CMTime second);
CMTime CMTimeSubtract(CMTime minuend, CMTime subtrahend);
CMTime CMTimeAdd(CMTime first, CMTime second);

// A time as a dictionary of its four fields (numbers under the keys below),
// as properties carry times; the caller releases it. Back from a dictionary,
// kCMTimeInvalid for one that does not hold a time.
extern const CFStringRef kCMTimeValueKey;
extern const CFStringRef kCMTimeScaleKey;
extern const CFStringRef kCMTimeEpochKey;
extern const CFStringRef kCMTimeFlagsKey;
CFDictionaryRef CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef allocator);
CMTime CMTimeMakeFromDictionary(CFDictionaryRef dictionary);

#define CMTIME_IS_VALID(time) ((Boolean)(((time).flags & kCMTimeFlags_Valid) != 0))
#define CMTIME_IS_INVALID(time) (!CMTIME_IS_VALID(time))

} // extern "C"
