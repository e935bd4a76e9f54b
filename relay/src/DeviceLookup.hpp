// Finding the two Ostrel devices. Neither lookup fails loudly: every failing
// platform call inside them means "not found".
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <CoreMediaIO/CMIOHardware.h>

namespace ostrel::relay {

// The CoreMediaIO device whose UID is cameraDeviceUID (compared ignoring
// case), or 0. Allows screen-capture devices first, its one side effect.
CMIOObjectID cameraDevice();

// The CoreAudio device that the program microphone's UID translates to, or 0.
AudioObjectID microphoneDevice();

} // namespace ostrel::relay
