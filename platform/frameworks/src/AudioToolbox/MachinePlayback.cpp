#include "OutputPlayback.hpp"

#include <cstring>
#include <utility>

namespace ostrel::platform {
namespace {

class MachinePlayback final : public OutputPlayback {
public:
    // Plays into a device of the machine's audio server: output only.
    OSStatus start(const AURenderCallbackStruct& callback, AudioObjectID device) override {
        AudioDeviceIOProcID id = nullptr;
        if (const OSStatus status = AudioDeviceCreateIOProcID(device, &MachinePlayback::deviceIO, this, &id);
            status != noErr)
            return status;
        AudioHardwareIOProcStreamUsage noInput{reinterpret_cast<void*>(id), 1, {0}};
        const AudioObjectPropertyAddress usage{kAudioDevicePropertyIOProcStreamUsage,
                                               kAudioObjectPropertyScopeInput,
                                               kAudioObjectPropertyElementMain};
        OSStatus status = AudioObjectSetPropertyData(device, &usage, 0, nullptr, sizeof noInput, &noInput);
        if (status == noErr) {
            callback_ = callback;
            status = AudioDeviceStart(device, id);
        }
        if (status != noErr) {
            AudioDeviceDestroyIOProcID(device, id);
            return status;
        }
        device_ = device;
        io_ = id;
        return noErr;
    }

    void stop() override {
        if (AudioDeviceIOProcID io = std::exchange(io_, nullptr)) {
            AudioDeviceStop(device_, io);
            AudioDeviceDestroyIOProcID(device_, io);
        }
    }

private:
    // The machine's I/O thread, once per cycle: the render callback fills
    // the device's output buffer directly (the unit takes the device's own
    // format). A failed cycle plays silence.
    static OSStatus deviceIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                             const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp* outputTime,
                             void* context) {
        auto& playback = *static_cast<MachinePlayback*>(context);
        if (output == nullptr || output->mNumberBuffers != 1)
            return noErr;
        AudioBuffer& buffer = output->mBuffers[0];
        const UInt32 frames = buffer.mDataByteSize / 8;
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status = playback.callback_.inputProc(playback.callback_.inputProcRefCon, &flags,
                                                             outputTime, 0, frames, output);
        if (status != noErr)
            std::memset(buffer.mData, 0, buffer.mDataByteSize);
        return noErr;
    }

    // Set before the machine's I/O starts and not changed while it runs, so
    // the I/O thread reads it without a lock.
    AURenderCallbackStruct callback_{nullptr, nullptr};
    AudioObjectID device_ = kAudioObjectUnknown;
    AudioDeviceIOProcID io_ = nullptr;
};

} // namespace

std::unique_ptr<OutputPlayback> makeMachinePlayback() {
    return std::make_unique<MachinePlayback>();
}

} // namespace ostrel::platform
