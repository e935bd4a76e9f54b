// How the HAL output unit plays once started, as one backend per world: in
// the in-process world a thread of its own paces the cycles by the device's
// 48 kHz clock (WorldPlayback.cpp); on a machine's device the unit is a
// client of the machine's audio server, an I/O procedure of CoreAudio called
// when the server wakes it for a cycle (MachinePlayback.cpp). The unit picks
// the backend of this process's world when it starts.
//
// Threads: the unit calls start and stop under its own lock, never at once.
#pragma once

#include <AudioToolbox/AudioToolbox.h>

#include <memory>

namespace ostrel::platform {

// The rate of the output device the unit plays into: the format it accepts
// and the pace of the in-process world's cycles.
inline constexpr double outputDeviceSampleRate = 48000.0;

class OutputPlayback {
public:
    virtual ~OutputPlayback() = default;
    // Starts calling `callback` once per cycle and playing what it renders
    // into `device` (the device's own format, interleaved stereo float).
    virtual OSStatus start(const AURenderCallbackStruct& callback, AudioObjectID device) = 0;
    // Returns once no cycle runs any more. Safe after a failed start.
    virtual void stop() = 0;
};

std::unique_ptr<OutputPlayback> makeWorldPlayback();
std::unique_ptr<OutputPlayback> makeMachinePlayback();

// The playback of this process's world.
std::unique_ptr<OutputPlayback> makeOutputPlayback();

} // namespace ostrel::platform
