// CoreFoundation's run loop, served by the Dispatch stand-in (libDispatch):
// the main thread's run loop drains the main dispatch queue; other threads'
// run loops have no sources.
//
// Threads: CFRunLoopRun and CFRunLoopRunInMode run the calling thread's loop;
// CFRunLoopStop and CFRunLoopWakeUp may be called from any thread.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

CF_EXTERN_C_BEGIN

typedef struct __CFRunLoop* CFRunLoopRef;
typedef double CFTimeInterval;

typedef SInt32 CFRunLoopRunResult;
enum : SInt32 {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};

// The main queue is served in the default mode and the common modes.
extern const CFStringRef kCFRunLoopDefaultMode;
extern const CFStringRef kCFRunLoopCommonModes;

CFTypeID CFRunLoopGetTypeID(void);
// Neither function returns a new reference.
CFRunLoopRef CFRunLoopGetCurrent(void);
CFRunLoopRef CFRunLoopGetMain(void);

// On the main thread: serves the main queue until CFRunLoopStop. On another
// thread: returns at once, its loop has nothing to run.
void CFRunLoopRun(void);
// Serves for at most `seconds` of real time (0: only what is waiting now),
// returning early when stopped or, if asked, after one block.
CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled);
// Makes the loop's current run return, or the next one if it is not running.
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopWakeUp(CFRunLoopRef loop);

CF_EXTERN_C_END
