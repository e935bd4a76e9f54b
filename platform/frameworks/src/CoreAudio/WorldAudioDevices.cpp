// The in-process world's audio devices: simulated speakers and the world's
// microphone, which know their UID and name only. What an output unit plays
// into the microphone is kept (the last few seconds) so tests can compare it
// with what they fed.
#include "AudioDeviceBackend.hpp"

#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/World.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace ostrel::platform {
namespace {

constexpr AudioObjectID speakerDevice = 0x300;
constexpr AudioObjectID microphoneDevice = 0x301;
// Five seconds of stereo frames at 48 kHz.
constexpr std::size_t keptSamples = 5 * 48000 * 2;

class MicrophoneTap {
public:
    static MicrophoneTap& shared() {
        static MicrophoneTap* instance = new MicrophoneTap;
        return *instance;
    }
    void received(const float* samples, std::uint32_t frames) {
        {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), samples, samples + frames * 2);
            while (samples_.size() > keptSamples)
                samples_.pop_front();
            activity_.framesRendered += frames;
        }
        changed_.notify_all();
    }
    void running(bool value) {
        std::lock_guard lock(mutex_);
        activity_.outputUnitRunning = value;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        samples_.clear();
        activity_ = {};
    }
    testing::MicrophoneActivity activity() {
        std::lock_guard lock(mutex_);
        return activity_;
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex_);
        return {samples_.begin(), samples_.end()};
    }
    bool waitFor(std::uint64_t frames, int timeoutMilliseconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                                 [&] { return activity_.framesRendered >= frames; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<float> samples_;
    testing::MicrophoneActivity activity_;
};

const bool registered = [] {
    onWorldReset([] { MicrophoneTap::shared().reset(); });
    return true;
}();

class WorldAudioDevices final : public AudioDeviceBackend {
public:
    OSStatus devices(std::vector<AudioDeviceRecord>& devices) override {
        const World w = world();
        devices.clear();
        devices.push_back(named(speakerDevice, "SimulatedSpeakers", "Simulated Speakers"));
        if (w.microphone.present)
            devices.push_back(named(microphoneDevice, w.microphone.uid, w.microphone.name));
        return kAudioHardwareNoError;
    }

    bool uidTranslationFails() override { return world().uidTranslationFails; }

    bool acceptsOutput(const AudioDeviceRecord& device) override {
        return device.id != microphoneDevice || world().microphone.selectable;
    }

    // Only a machine's devices have a mute here.
    OSStatus mute(AudioObjectID, AudioObjectPropertyScope, const UInt32*, UInt32*) override {
        return kAudioHardwareUnknownPropertyError;
    }

    std::optional<MachineAudioDevice> ioDevice(AudioObjectID) override { return std::nullopt; }

    // An I/O procedure can be made for any device; it cannot start, as no
    // audio server runs the world's devices.
    OSStatus ioProcCreationStatus(AudioObjectID) override { return kAudioHardwareNoError; }
    OSStatus ioProcUnstartableStatus() override { return kAudioHardwareUnsupportedOperationError; }

private:
    static AudioDeviceRecord named(AudioObjectID id, std::string uid, std::string name) {
        AudioDeviceRecord device;
        device.id = id;
        device.uid = std::move(uid);
        device.name = std::move(name);
        return device;
    }
};

} // namespace

AudioDeviceBackend& worldAudioDevices() {
    static auto* instance = new WorldAudioDevices; // static destructors may still make platform calls
    return *instance;
}

void audioDeviceReceived(AudioObjectID device, const float* samples, std::uint32_t frames) {
    if (device == microphoneDevice)
        MicrophoneTap::shared().received(samples, frames);
}

void audioDeviceRunning(AudioObjectID device, bool running) {
    if (device == microphoneDevice)
        MicrophoneTap::shared().running(running);
}

namespace testing {
MicrophoneActivity microphoneActivity() {
    return MicrophoneTap::shared().activity();
}
bool waitForMicrophoneFrames(std::uint64_t frames, int timeoutMilliseconds) {
    return MicrophoneTap::shared().waitFor(frames, timeoutMilliseconds);
}
std::vector<float> microphoneSamples() {
    return MicrophoneTap::shared().samples();
}
} // namespace testing

} // namespace ostrel::platform
