// The one test-facing header of the platform stand-in: shapes the simulated
// world, injects failing statuses, drives the platform clock and reads the
// stand-in's own bookkeeping. Deliverables never include it; tests do, and a
// child process gets the same shaping from the OSTREL_PLATFORM_WORLD setting
// (a path to a JSON file, see platform/README.md).
#pragma once

// The world model stands beside this header: tests see it and none of the
// platform's internal headers.
#include <OstrelPlatform/World.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::testing {

// ---- Which world ------------------------------------------------------------
// A process in no machine (no OSTREL_PLATFORM_ROOT) and given no world (no
// OSTREL_PLATFORM_WORLD) has none: its platform calls answer as a machine
// whose service is not running. A test asks for the in-process world: the
// test main does before any test runs, and setWorld and reset do too.
void useInProcessWorld();
// Joins the machine at `root`, in this process and, through the
// OSTREL_PLATFORM_ROOT setting, in the children it starts afterwards.
void enterMachine(const std::filesystem::path& root);
// Back to the in-process world, the setting removed.
void leaveMachine();

// ---- Live objects ---------------------------------------------------------
// Number of CoreFoundation-type objects (strings, numbers, dictionaries,
// sample buffers, pixel buffers, pools, queues ...) created and not yet freed.
// Constant strings and the two booleans are immortal and not counted.
long liveObjectCount();

// ---- Clock ----------------------------------------------------------------
// Host time and Dispatch timers read one clock. By default it is the machine's
// monotonic clock; a virtual clock only moves when a test advances it.
void useVirtualClock(std::uint64_t startNanoseconds = 1'000'000'000);
void useRealClock();
bool clockIsVirtual();
// Moves a virtual clock forward. Every timer due on the way fires at its own
// deadline, in deadline order, and its handler has finished before the clock
// moves on.
void advanceClock(std::uint64_t nanoseconds);
std::uint64_t hostTimeNanoseconds();

// ---- The main dispatch queue (libDispatch) ----------------------------------
// By default the main thread serves the main queue while it runs the run
// loop (CFRunLoopRun, CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false) to
// serve what is waiting, dispatch_main). On: a dedicated thread serves it, as
// for a host whose main thread never runs the run loop (the setting
// OSTREL_PLATFORM_MAIN_QUEUE=thread). Off again waits for the block in progress.
void serveMainQueueOnDedicatedThread(bool on);
// Dispatch queues and sources created and not yet freed (the main queue and
// queue attributes excluded). Counted apart from liveObjectCount: a queue is
// freed just after its worker has finished its last block, so wait for this
// count to settle instead of reading it once.
long liveDispatchObjectCount();
// Waits until the live queue labelled `label` (the one created last, when
// several are) has nothing left to run: every block submitted before the
// call, and every block those submit to it in turn, has run. False when no
// live queue has that label. Never call it from that queue's own blocks.
bool drainDispatchQueue(const std::string& label);
// Timer sources created and not yet freed. A source is freed at its last
// release, so unlike queues the count is exact once that release has run.
long liveDispatchTimerCount();

// ---- Faults ---------------------------------------------------------------
// Makes a platform call return `status` instead of doing its work. `call` is
// the function name ("CMIODeviceStartStream"), or the name, a colon and the
// selector name to fail only for one property
// ("AudioUnitSetProperty:kAudioOutputUnitProperty_CurrentDevice").
// The first `afterCalls` matching calls still succeed; then `times` calls fail
// (a negative count: every later call).
void injectStatus(const std::string& call, std::int32_t status, int afterCalls = 0, int times = -1);
void clearFaults();

// ---- System log -------------------------------------------------------------
// Messages written to the platform's system log in this process, oldest first,
// each as "subsystem: message" (only the most recent 10,000 are kept).
std::vector<std::string> systemLogMessages();
void clearSystemLog();

// ---- The simulated world --------------------------------------------------
// The model lives with the platform's libraries, which read it; a test names
// it here, in the testing namespace.
using ::ostrel::platform::CameraWorld;
using ::ostrel::platform::CodeAnchor;
using ::ostrel::platform::CodeIdentity;
using ::ostrel::platform::MicrophoneWorld;
using ::ostrel::platform::SinkConsumer;
using ::ostrel::platform::SinkQueueMode;
using ::ostrel::platform::SystemExtensionEvent;
using ::ostrel::platform::SystemExtensionsWorld;
using ::ostrel::platform::World;

// Replaces the world, clears every fault and ends simulated activity
// (consumers, running output units). Call between tests.
void setWorld(const World& world);
World currentWorld();
// The world described by a JSON document in the setting file's format.
World worldFromJSON(const std::string& json);
// Default world, no faults, real clock.
void reset();

// ---- What the simulated system-extension manager saw (libSystemExtensions) --
struct SystemExtensionRequestRecord {
    std::string identifier;
    bool activation = true; // false: a deactivation request
    // The delegate's answers to replacement questions, in order.
    std::vector<long> replacementAnswers;
};
// Requests submitted since the world was last set, in submission order.
std::vector<SystemExtensionRequestRecord> systemExtensionRequests();

// ---- Timing marks ------------------------------------------------------------
// The marks a process kept with the setting OSTREL_PLATFORM_TRACE_MARKS=<folder>
// ("<folder>/marks-<pid>"; platform/README.md, "The trace setting"), in the
// order they were claimed; `mark` is the platform's TraceMark number.
struct TraceMarkRecord {
    std::uint32_t mark = 0;
    std::uint64_t hostTime = 0; // nanoseconds, the platform's host clock
    std::uint64_t surface = 0;  // the surface's identity (its memfd inode)
    std::int64_t value = 0;
};
std::vector<TraceMarkRecord> readTraceMarks(const std::filesystem::path& file);

// ---- What the simulated devices saw ---------------------------------------
struct CameraSinkActivity {
    bool streamRunning = false;
    int startCount = 0;
    int stopCount = 0;
    std::uint64_t framesConsumed = 0; // taken out of the sink queue by the consumer
};
// In a machine: waits until at most `atMost` of this process's IOSurface
// buffers are still held by other processes (the service frees them back).
bool waitForLentSurfaces(std::size_t atMost, int timeoutMilliseconds = 10000);

CameraSinkActivity cameraSinkActivity();

// The sink stream's buffer queue as the camera extension would see it (a
// CMSimpleQueueRef); null until a client opened it. Not retained.
const void* cameraSinkQueue();

struct MicrophoneActivity {
    bool outputUnitRunning = false;
    std::uint64_t framesRendered = 0; // frames the output unit played into the device
};
MicrophoneActivity microphoneActivity();
// Waits (without a deadline of its own beyond `timeoutMilliseconds`) until at
// least `frames` frames have been played into the microphone; false on timeout.
bool waitForMicrophoneFrames(std::uint64_t frames, int timeoutMilliseconds = 10000);
// Every frame played into the microphone so far, interleaved stereo.
std::vector<float> microphoneSamples();

} // namespace ostrel::platform::testing
