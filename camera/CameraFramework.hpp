// What the camera's classes ask of the camera-extension framework, as C++
// ports that a skin implements over the framework's objects: `macos/` in
// Objective-C++ over the real framework, `linux/` over the stand-in's C++
// twin of it. Everything else the camera does stays in plain C++ behind
// these, so that one core runs, and is tested, in both places.
//
// The core never names a framework type: property keys, clients and streams
// reach it as the types below, and a skin converts at its edge.
#pragma once

#include <CoreMedia/CMSampleBuffer.h>
#include <CoreMedia/CMTime.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace ostrel::camera {

// The framework's property keys that the camera's sources answer; a skin
// maps each to the framework's key and back.
enum class CameraProperty {
    providerManufacturer,
    deviceTransportType,
    deviceModel,
    streamActiveFormatIndex,
    streamFrameDuration,
    streamSinkBufferQueueSize,
    streamSinkBuffersRequiredForStartup,
};
using CameraPropertySet = std::set<CameraProperty>;

// The answers to a property query; a skin sets each present value on the
// framework's properties object, made from an empty dictionary.
struct ProviderPropertyValues {
    std::optional<std::string> manufacturer;
};
struct DevicePropertyValues {
    std::optional<std::int64_t> transportType;
    std::optional<std::string> model;
};
struct StreamPropertyValues {
    std::optional<std::int64_t> activeFormatIndex;
    std::optional<CMTime> frameDuration;
    std::optional<std::int64_t> sinkBufferQueueSize;
    std::optional<std::int64_t> sinkBuffersRequiredForStartup;
};

// The bytes of a client's clientID; two clients with the same bytes are the
// same client.
using ClientID = std::array<std::uint8_t, 16>;

// A client process of the extension, as the framework names it to the
// sources. A skin makes one for each framework client object it is handed;
// immutable, safe to read from any thread.
class CameraClient {
public:
    virtual ~CameraClient() = default;
    virtual ClientID clientID() const = 0;
    // The code-signing identifier of the client process, when it is signed.
    virtual std::optional<std::string> signingID() const = 0;
    virtual std::int32_t pid() const = 0;
};

// The completion of a consume request: the sample buffer (valid for the
// call; retain it to keep it) or null, its sequence number, and whether more
// buffers wait. Runs on any thread, also before the request returns.
using ConsumeCompletion =
    std::function<void(CMSampleBufferRef sampleBuffer, std::uint64_t sequenceNumber, bool moreWaiting)>;

// The framework's stream object of one stream source, as the pipeline uses
// it. Callable from any thread.
class CameraStreamPort {
public:
    virtual ~CameraStreamPort() = default;
    // Sink: takes the oldest sample buffer that `client` (a client this skin
    // made) queued.
    virtual void consumeSampleBufferFromClient(const std::shared_ptr<CameraClient>& client,
                                               ConsumeCompletion completion) = 0;
    // Sink: tells the feeding client which buffer was consumed, and when.
    virtual void notifyScheduledOutputChanged(std::uint64_t sequenceNumber,
                                              std::uint64_t hostTimeInNanoseconds) = 0;
    // Source: hands the sample buffer to every client reading the stream,
    // with no discontinuity.
    virtual void sendSampleBuffer(CMSampleBufferRef sampleBuffer, std::uint64_t hostTimeInNanoseconds) = 0;
};

class OstrelStream;

// What the camera's construction asks of the framework, in this order:
// the device object, one stream object per stream source, each stream's
// registration with the device. The skin's device source implements it; it
// is called only while the camera is being made, on that thread.
class CameraDevicePort {
public:
    // The framework's device object, with the skin's device source as its
    // source and no legacy device ID.
    virtual void makeDevice(const std::string& localizedName, const std::string& deviceID) = 0;
    // The framework's stream object for `source` and the skin's stream
    // source around it, which the skin keeps; the pipeline's way to it.
    virtual std::shared_ptr<CameraStreamPort> makeStream(const std::shared_ptr<OstrelStream>& source) = 0;
    // Registers `stream` with the device; the framework's description of
    // the error when the device refuses it.
    virtual std::optional<std::string> addStream(CameraStreamPort& stream) = 0;

protected:
    ~CameraDevicePort() = default;
};

// What the provider's construction asks of the framework: its provider
// object, then the registration of the camera's device with it.
class CameraProviderPort {
public:
    // The framework's provider object, with the skin's provider source as
    // its source and no client queue.
    virtual void makeProvider() = 0;
    // The framework's description of the error when the provider refuses
    // the device.
    virtual std::optional<std::string> addDevice() = 0;

protected:
    ~CameraProviderPort() = default;
};

// The main bundle's info dictionary value of `key` when it is a string;
// nothing when it is absent or of another type.
std::optional<std::string> mainBundleInfoString(const char* key);

// Reports "Fatal error", the message and the caller's source location, then
// ends the process abnormally without returning. Each skin defines it with
// its platform's own means.
[[noreturn]] void fatalError(const std::string& message, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE());

} // namespace ostrel::camera
