// The devices behind the audio hardware interface, as one backend per world:
// the in-process world's speakers and microphone (WorldAudioDevices.cpp), or
// the devices the machine's audio server published (MachineAudioDevices.cpp).
// AudioDevices.cpp answers the property calls from the records a backend
// gives; only audioDeviceBackend() looks at which world this process is in.
//
// Threads: any thread.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <OstrelPlatform/AudioDevices.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

struct AudioStreamRecord {
    AudioObjectID id = kAudioObjectUnknown;
    bool input = false;
    UInt32 startingChannel = 1;
    UInt32 latency = 0;
    AudioStreamBasicDescription format{};
};

// A device as CoreAudio answers for it. The in-process world's devices have
// a UID and a name only; a machine's devices carry everything their audio
// server published.
struct AudioDeviceRecord {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uid;
    std::string name;
    bool published = false;
    std::string manufacturer;
    std::string modelUID;
    UInt32 transportType = 0;
    UInt32 bufferFrameSize = 0;
    Float64 sampleRate = 0;
    bool canBeDefault = true;
    bool canBeDefaultSystem = true;
    std::vector<AudioStreamRecord> streams;
};

class AudioDeviceBackend {
public:
    virtual ~AudioDeviceBackend() = default;

    // The devices a call sees, with the status of finding them out.
    virtual OSStatus devices(std::vector<AudioDeviceRecord>& devices) = 0;
    // kAudioHardwarePropertyTranslateUIDToDevice fails as a whole.
    virtual bool uidTranslationFails() = 0;
    // An output unit may play into this device (one of devices()).
    virtual bool acceptsOutput(const AudioDeviceRecord& device) = 0;
    // The device's mute of a scope, set (when `set` is given) and read.
    virtual OSStatus mute(AudioObjectID device, AudioObjectPropertyScope scope, const UInt32* set,
                          UInt32* read) = 0;
    // What a client's I/O needs of a device whose I/O the audio server runs.
    virtual std::optional<MachineAudioDevice> ioDevice(AudioObjectID device) = 0;
    // The status of making an I/O procedure for the device, and of starting
    // one on a device that ioDevice() does not describe.
    virtual OSStatus ioProcCreationStatus(AudioObjectID device) = 0;
    virtual OSStatus ioProcUnstartableStatus() = 0;
};

AudioDeviceBackend& worldAudioDevices();
AudioDeviceBackend& machineAudioDevices();

// The backend of this process's world: the in-process world's in a test,
// else the machine's (which, outside any machine, answers as with no
// audio server running).
AudioDeviceBackend& audioDeviceBackend();

} // namespace ostrel::platform
