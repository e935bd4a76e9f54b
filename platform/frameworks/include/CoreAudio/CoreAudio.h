#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#if __has_include(<CoreAudio/AudioServerPlugIn.h>)
#include <CoreAudio/AudioServerPlugIn.h>
#endif
