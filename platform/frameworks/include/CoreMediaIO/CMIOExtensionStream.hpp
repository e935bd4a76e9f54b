// Linux twin of an Objective-C API (see CMIOExtension.hpp).
// Streams of the camera-extension framework: the stream source protocol that
// an extension implements, the stream format, the scheduled output, and the
// framework's stream object.
//
// Threads: the framework calls a stream source on threads of its own
// choosing (or on the provider's client queue when it has one). The stream
// object's methods may be called from any thread.
#pragma once

#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <CoreMediaIO/CMIOExtensionClient.hpp>
#include <CoreMediaIO/CMIOExtensionProperties.hpp>
#include <Foundation/NSError.hpp>
#include <Foundation/NSUUID.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum CMIOExtensionStreamDirection : long {
    CMIOExtensionStreamDirectionSource = 0,
    CMIOExtensionStreamDirectionSink = 1,
};

enum CMIOExtensionStreamClockType : long {
    CMIOExtensionStreamClockTypeHostTime = 0,
    CMIOExtensionStreamClockTypeLinkedCoreAudioDeviceUID = 1,
    CMIOExtensionStreamClockTypeCustom = 2,
};

enum CMIOExtensionStreamDiscontinuityFlags : std::uint32_t {
    CMIOExtensionStreamDiscontinuityFlagNone = 0,
    CMIOExtensionStreamDiscontinuityFlagUnknown = 1u << 0,
    CMIOExtensionStreamDiscontinuityFlagTime = 1u << 1,
    CMIOExtensionStreamDiscontinuityFlagSampleDropped = 1u << 6,
};

// One format a stream offers. Holds a reference to the format description
// for its whole life.
class CMIOExtensionStreamFormat {
public:
    CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration,
                              CMTime minFrameDuration,
                              std::optional<std::vector<CMTime>> validFrameDurations);
    ~CMIOExtensionStreamFormat();
    CMIOExtensionStreamFormat(const CMIOExtensionStreamFormat&) = delete;
    CMIOExtensionStreamFormat& operator=(const CMIOExtensionStreamFormat&) = delete;

    CMFormatDescriptionRef formatDescription() const { return formatDescription_; }
    CMTime maxFrameDuration() const { return maxFrameDuration_; }
    CMTime minFrameDuration() const { return minFrameDuration_; }
    const std::optional<std::vector<CMTime>>& validFrameDurations() const { return validFrameDurations_; }

private:
    CMFormatDescriptionRef formatDescription_;
    CMTime maxFrameDuration_;
    CMTime minFrameDuration_;
    std::optional<std::vector<CMTime>> validFrameDurations_;
};

// Which sink buffer a stream has consumed, and when, for the feeding client.
class CMIOExtensionScheduledOutput {
public:
    CMIOExtensionScheduledOutput(std::uint64_t sequenceNumber, std::uint64_t hostTimeInNanoseconds)
        : sequenceNumber_(sequenceNumber), hostTimeInNanoseconds_(hostTimeInNanoseconds) {}
    std::uint64_t sequenceNumber() const { return sequenceNumber_; }
    std::uint64_t hostTimeInNanoseconds() const { return hostTimeInNanoseconds_; }

private:
    std::uint64_t sequenceNumber_;
    std::uint64_t hostTimeInNanoseconds_;
};

class CMIOExtensionStreamSource {
public:
    virtual ~CMIOExtensionStreamSource() = default;
    virtual std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() = 0;
    virtual CMIOExtensionPropertySet availableProperties() = 0;
    // Null with *error set on failure.
    virtual std::shared_ptr<CMIOExtensionStreamProperties>
    streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                  std::shared_ptr<NSError>* error) = 0;
    virtual bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>& streamProperties,
                                     std::shared_ptr<NSError>* error) = 0;
    virtual bool authorizedToStartStreamForClient(const std::shared_ptr<CMIOExtensionClient>& client) = 0;
    virtual bool startStreamAndReturnError(std::shared_ptr<NSError>* error) = 0;
    virtual bool stopStreamAndReturnError(std::shared_ptr<NSError>* error) = 0;
};

// The completion of a consume request. The sample buffer (or null) is valid
// for the duration of the call; retain it to keep it. Runs on any thread.
using CMIOExtensionConsumeSampleBufferCompletionHandler =
    std::function<void(CMSampleBufferRef sampleBuffer, std::uint64_t sampleBufferSequenceNumber,
                       CMIOExtensionStreamDiscontinuityFlags discontinuity, bool hasMoreSampleBuffers,
                       const std::shared_ptr<NSError>& error)>;

namespace ostrel::platform {
class ExtensionConnection;
struct StreamState;
} // namespace ostrel::platform

class CMIOExtensionStream {
public:
    // Holds its source weakly: the source owns the stream.
    CMIOExtensionStream(std::string localizedName, NSUUID streamID, CMIOExtensionStreamDirection direction,
                        CMIOExtensionStreamClockType clockType,
                        std::weak_ptr<CMIOExtensionStreamSource> source);
    ~CMIOExtensionStream();
    CMIOExtensionStream(const CMIOExtensionStream&) = delete;
    CMIOExtensionStream& operator=(const CMIOExtensionStream&) = delete;

    const std::string& localizedName() const { return localizedName_; }
    const NSUUID& streamID() const { return streamID_; }
    CMIOExtensionStreamDirection direction() const { return direction_; }
    CMIOExtensionStreamClockType clockType() const { return clockType_; }
    // Null once the source is gone.
    std::shared_ptr<CMIOExtensionStreamSource> source() const { return source_.lock(); }

    // Sink streams: takes the oldest sample buffer that `client` queued and
    // hands it to the completion handler, which may run on any thread, also
    // before this call returns. Without a waiting buffer the handler gets
    // null and an error.
    void consumeSampleBufferFromClient(const std::shared_ptr<CMIOExtensionClient>& client,
                                       CMIOExtensionConsumeSampleBufferCompletionHandler completionHandler);
    // Sink streams: tells the feeding clients which buffer was consumed, and when.
    void notifyScheduledOutputChanged(const std::shared_ptr<CMIOExtensionScheduledOutput>& scheduledOutput);
    // Source streams: hands the sample buffer to every client that reads the
    // stream now. The buffer is retained only as long as delivery needs it.
    void sendSampleBuffer(CMSampleBufferRef sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds);

private:
    // Who reads or feeds the stream and what it reported: the framework's
    // bookkeeping, reached through its client connections only.
    friend class ostrel::platform::ExtensionConnection;
    ostrel::platform::StreamState& state() const { return *state_; }

    std::string localizedName_;
    NSUUID streamID_;
    CMIOExtensionStreamDirection direction_;
    CMIOExtensionStreamClockType clockType_;
    std::weak_ptr<CMIOExtensionStreamSource> source_;
    std::unique_ptr<ostrel::platform::StreamState> state_;
};
