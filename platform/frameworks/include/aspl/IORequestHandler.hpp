// Hooks a device calls during its I/O cycles. The device has already applied
// the stream's volume and mute when a process hook runs. The base class
// delivers silence to readers and drops what is written.
#pragma once

#include <MacTypes.h>

#include <memory>

namespace aspl {

class Client;
class Stream;

// Called on the audio server's real-time I/O thread with the device's I/O lock
// held: overrides must not allocate, block, make system calls or log.
class IORequestHandler {
public:
    virtual ~IORequestHandler();

    // Fill `bytes` with the input that `client` reads from `stream`; the first
    // frame belongs to `sampleTime`. The base fills silence.
    virtual void OnReadClientInput(const std::shared_ptr<Client>& client,
                                   const std::shared_ptr<Stream>& stream, Float64 zeroSampleTime,
                                   Float64 sampleTime, void* bytes, UInt32 bytesCount);
    virtual void OnProcessClientInput(const std::shared_ptr<Client>& client,
                                      const std::shared_ptr<Stream>& stream, Float64 zeroSampleTime,
                                      Float64 sampleTime, Float32* frames, UInt32 frameCount,
                                      UInt32 channelCount);
    // Only for devices with mixing off: each client's output separately.
    virtual void OnProcessClientOutput(const std::shared_ptr<Client>& client,
                                       const std::shared_ptr<Stream>& stream, Float64 zeroSampleTime,
                                       Float64 sampleTime, Float32* frames, UInt32 frameCount,
                                       UInt32 channelCount);
    virtual void OnWriteClientOutput(const std::shared_ptr<Client>& client,
                                     const std::shared_ptr<Stream>& stream, Float64 zeroSampleTime,
                                     Float64 sampleTime, const Float32* frames, UInt32 frameCount,
                                     UInt32 channelCount);
    // Devices with mixing on: the mix of every client's output.
    virtual void OnProcessMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroSampleTime,
                                      Float64 sampleTime, Float32* frames, UInt32 frameCount,
                                      UInt32 channelCount);
    virtual void OnWriteMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroSampleTime,
                                    Float64 sampleTime, const void* bytes, UInt32 bytesCount);
};

} // namespace aspl
