#pragma once

#include <CoreMedia/CMTime.h>

extern "C" {

typedef struct OpaqueCMClock* CMClockRef;

// The host time clock: the platform clock in nanoseconds (timescale 1e9).
// Not to be released.
CMClockRef CMClockGetHostTimeClock(void);
CMTime CMClockGetTime(CMClockRef clock);

} // extern "C"
