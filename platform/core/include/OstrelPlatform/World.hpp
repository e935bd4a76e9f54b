// The simulated world: which devices the machine has and how they behave,
// the code identities of its running processes, and what the system-extension
// manager answers. The platform's libraries read it through world(); tests
// shape it through OstrelPlatform/Testing.hpp, which re-exports this model
// (so this header includes nothing else of the platform's own).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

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

// The world serves one camera with streams (a source and its sinks) as it is
// described here, and one microphone; by default neutral ones, which a test
// of a product fills with that product's identities and format.
struct CameraWorld {
    bool present = true;
    std::string uid = "SIMULATED-TEST-CAMERA";
    std::string name = "Test Camera";
    // The format of the frames the device takes ('BGRA' by default).
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint32_t pixelFormat = 0x42475241;
    bool uidInLowerCase = false; // the device reports its UID in lower case
    int outputStreams = 1;       // output-scope streams of the device (the sink)
    std::uint32_t sinkQueueCapacity = 8;
    SinkQueueMode sinkQueueMode = SinkQueueMode::normal;
    SinkConsumer sinkConsumer = SinkConsumer::none;
    // Bytes per row of pool pixel buffers; 0 lets the pool choose (width x 4,
    // rounded up to 64 bytes).
    std::uint32_t pixelBufferBytesPerRow = 0;
    // A file the simulated consumer appends its thread's CPU time to (a line
    // of nanoseconds) when it ends: it runs in the feeding process only
    // because the camera is simulated there, so a measurement of that
    // process can leave the camera's share out. Empty: nothing is written.
    std::string sinkConsumerTimes;
};

struct MicrophoneWorld {
    bool present = true;
    std::string uid = "SimulatedTestMicrophone";
    std::string name = "Test Microphone";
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
    // the application bundles whichever extension it asks for. A request for
    // an identifier not listed fails (error 4, extension not found).
    std::optional<std::vector<std::string>> bundledExtensions;
    // The events of the first, second ... activation request, and of the
    // deactivation requests. A request beyond its list completes at once.
    std::vector<std::vector<SystemExtensionEvent>> activations;
    std::vector<std::vector<SystemExtensionEvent>> deactivations;
};

struct World {
    CameraWorld camera;
    MicrophoneWorld microphone;
    // Devices listed before the world's camera: their UIDs are other cameras'.
    int otherCameras = 1;
    // A device listed before the world's camera whose UID cannot be read.
    bool unreadableCameraUID = false;
    bool uidTranslationFails = false; // CoreAudio's UID-to-device translation
    bool halOutputComponent = true;   // AudioToolbox offers the HAL output unit
    // Frames per render cycle of the HAL output unit.
    std::uint32_t renderCycleFrames = 512;
    // Running processes known to the code-signing services.
    std::vector<CodeIdentity> codeIdentities;
    SystemExtensionsWorld systemExtensions;
};

// The current world, as a copy. Loaded on first use from the
// OSTREL_PLATFORM_WORLD setting when it is set (its faults too), else the
// default world. Any thread; locks.
World world();

// Registers work to run when a test replaces the world or resets the
// platform: each framework library drops its simulated state there. The
// handlers run on the thread that replaces the world, before the new one is
// in place, with no lock of the world's held.
void onWorldReset(std::function<void()> handler);

} // namespace ostrel::platform
