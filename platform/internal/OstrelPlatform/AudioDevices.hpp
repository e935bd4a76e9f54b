// The simulated machine's audio devices as the audio hardware and the HAL
// output unit see them.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <cstdint>

namespace ostrel::platform {

// True when the device exists and an output unit may play into it.
bool audioDeviceAcceptsOutput(AudioObjectID device);
// Receives interleaved stereo frames that an output unit played into a device.
// Called from the unit's render thread.
void audioDeviceReceived(AudioObjectID device, const float* samples, std::uint32_t frames);
void audioDeviceRunning(AudioObjectID device, bool running);

} // namespace ostrel::platform
