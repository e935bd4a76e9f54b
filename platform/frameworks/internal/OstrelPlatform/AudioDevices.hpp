// The simulated machine's audio devices as the audio hardware and the HAL
// output unit see them.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::platform {

// True when the device exists and an output unit may play into it.
bool audioDeviceAcceptsOutput(AudioObjectID device);
// Receives interleaved stereo frames that an output unit played into a device.
// Called from the unit's render thread.
void audioDeviceReceived(AudioObjectID device, const float* samples, std::uint32_t frames);
void audioDeviceRunning(AudioObjectID device, bool running);

// What a client's I/O needs to know of a device that the machine's audio
// server runs; nothing for a device of the in-process world or an unknown one.
struct MachineAudioDevice {
    std::string uid;
    std::uint32_t bufferFrameSize = 0;
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
    double sampleRate = 0;
};
std::optional<MachineAudioDevice> machineAudioDevice(AudioObjectID device);

// kAudioDevicePropertyIOProcStreamUsage of an I/O procedure (DeviceIO.cpp).
OSStatus setIOProcStreamUsage(AudioObjectID device, AudioObjectPropertyScope scope, const void* data,
                              UInt32 size);

} // namespace ostrel::platform
