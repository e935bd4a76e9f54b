// The one test-facing header of the platform stand-in: shapes the simulated
// world, injects failing statuses, drives the platform clock and reads the
// stand-in's own bookkeeping. Deliverables never include it; tests do, and a
// child process gets the same shaping from the OSTREL_PLATFORM_WORLD setting
// (a path to a JSON file, see platform/README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::testing {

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
enum class SinkConsumer {
    none,      // nothing drains the camera's sink queue
    immediate, // a consumer takes every sample buffer as soon as it is queued
    paced,     // a consumer takes one sample buffer per 1/30 s of host time
};

enum class SinkQueueMode {
    normal,
    full,   // the queue starts filled to capacity and nothing drains it
    refuse, // every enqueue fails
};

struct CameraWorld {
    bool present = true;
    bool uidInLowerCase = false; // the device reports its UID in lower case
    int outputStreams = 1;       // output-scope streams of the device (the sink)
    std::uint32_t sinkQueueCapacity = 8;
    SinkQueueMode sinkQueueMode = SinkQueueMode::normal;
    SinkConsumer sinkConsumer = SinkConsumer::none;
    // Bytes per row of pool pixel buffers; 0 lets the pool choose (width x 4,
    // rounded up to 64 bytes).
    std::uint32_t pixelBufferBytesPerRow = 0;
};

struct MicrophoneWorld {
    bool present = true;
    bool selectable = true; // the HAL output unit accepts it as current device
};

// The code-signing identity of a simulated process, found by its pid.
enum class CodeAnchor {
    apple,        // signed by the platform vendor itself
    appleGeneric, // a vendor-issued developer certificate
    none,         // ad hoc or self-signed: no trusted anchor
};

struct CodeIdentity {
    std::int32_t pid = 0;
    bool isSigned = true;
    std::string signingIdentifier;
    std::string teamIdentifier; // the leaf certificate's subject.OU; empty without a certificate
    CodeAnchor anchor = CodeAnchor::appleGeneric;
    bool intact = true; // false: the executable changed after it was signed
};

// What the simulated system does with an activation or deactivation request
// of a system extension, one event after the other.
struct SystemExtensionEvent {
    enum class Kind {
        needsUserApproval,       // the delegate hears that the user must approve
        completed,               // the request finishes with result 0
        willCompleteAfterReboot, // the request finishes with result 1
        failed,                  // the request fails with an error
        replacing,               // the delegate is asked whether to replace an installed version;
                                 // answering cancel fails the request (error 11, request canceled)
        delay,                   // the system takes `nanoseconds` of host time before the next event
    };
    Kind kind = Kind::completed;
    std::string description; // failed: the error's localizedDescription ("": the system's generic text)
    long code = 1;           // failed: the OSSystemExtensionErrorCode
    std::string existingVersion = "1"; // replacing: bundle version installed
    std::string newVersion = "2";      // replacing: bundle version of the request
    std::uint64_t nanoseconds = 0;     // delay
};

struct SystemExtensionsWorld {
    // Extension identifiers in the requesting application's bundle; unset:
    // the Ostrel camera extension. A request for another identifier fails
    // (error 4, extension not found).
    std::optional<std::vector<std::string>> bundledExtensions;
    // The events of the first, second ... activation request, and of the
    // deactivation requests. A request beyond its list completes at once.
    std::vector<std::vector<SystemExtensionEvent>> activations;
    std::vector<std::vector<SystemExtensionEvent>> deactivations;
};

struct World {
    CameraWorld camera;
    MicrophoneWorld microphone;
    // Devices listed before the Ostrel camera: their UIDs are other cameras'.
    int otherCameras = 1;
    // A device listed before the Ostrel camera whose UID cannot be read.
    bool unreadableCameraUID = false;
    bool uidTranslationFails = false; // CoreAudio's UID-to-device translation
    bool halOutputComponent = true;   // AudioToolbox offers the HAL output unit
    // Frames per render cycle of the HAL output unit.
    std::uint32_t renderCycleFrames = 512;
    // Running processes known to the code-signing services.
    std::vector<CodeIdentity> codeIdentities;
    SystemExtensionsWorld systemExtensions;
};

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

// ---- What the simulated devices saw ---------------------------------------
struct CameraSinkActivity {
    bool streamRunning = false;
    int startCount = 0;
    int stopCount = 0;
    std::uint64_t framesConsumed = 0; // taken out of the sink queue by the consumer
};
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
