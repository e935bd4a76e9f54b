// An application of a simulated machine for the machine-audio tests, in one
// of two roles:
//   probe   prints one JSON line with what CoreAudio answers: every device
//       with its properties and streams, and the UID translation of the
//       Ostrel microphone.
//   play <cycles>   plays into the device of the Ostrel microphone's UID
//       through the HAL output unit, as the bridge does, until the unit has
//       called its render callback <cycles> times; prints one JSON line with
//       the statuses, the calls and the frames per call, and the time the
//       calls took.
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Ostrel/Shared.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

json text(AudioObjectID object, AudioObjectPropertySelector selector) {
    CFStringRef value = nullptr;
    UInt32 size = sizeof value;
    const auto where = address(selector);
    const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value);
    if (status != 0 || value == nullptr)
        return {{"status", status}};
    char buffer[512] = {};
    CFStringGetCString(value, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(value);
    return buffer;
}

template <class T> json number(AudioObjectID object, AudioObjectPropertySelector selector) {
    T value{};
    UInt32 size = sizeof value;
    const auto where = address(selector);
    const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value);
    if (status != 0)
        return {{"status", status}};
    return value;
}

std::vector<AudioObjectID> ids(AudioObjectID object, const AudioObjectPropertyAddress& where) {
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != 0)
        return {};
    std::vector<AudioObjectID> found(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, found.data()) != 0)
        return {};
    found.resize(size / sizeof(AudioObjectID));
    return found;
}

json stream(AudioObjectID id) {
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    const auto where = address(kAudioStreamPropertyVirtualFormat);
    const OSStatus status = AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &format);
    return {{"id", id},
            {"direction", number<UInt32>(id, kAudioStreamPropertyDirection)},
            {"latency", number<UInt32>(id, kAudioStreamPropertyLatency)},
            {"startingChannel", number<UInt32>(id, kAudioStreamPropertyStartingChannel)},
            {"formatStatus", status},
            {"sampleRate", format.mSampleRate},
            {"formatFlags", format.mFormatFlags},
            {"channels", format.mChannelsPerFrame},
            {"bytesPerFrame", format.mBytesPerFrame}};
}

json device(AudioObjectID id) {
    json streams = json::array();
    for (AudioObjectID streamID : ids(id, address(kAudioDevicePropertyStreams)))
        streams.push_back(stream(streamID));
    return {{"id", id},
            {"uid", text(id, kAudioDevicePropertyDeviceUID)},
            {"name", text(id, kAudioObjectPropertyName)},
            {"manufacturer", text(id, kAudioObjectPropertyManufacturer)},
            {"modelUID", text(id, kAudioDevicePropertyModelUID)},
            {"transportType", number<UInt32>(id, kAudioDevicePropertyTransportType)},
            {"sampleRate", number<Float64>(id, kAudioDevicePropertyNominalSampleRate)},
            {"bufferFrameSize", number<UInt32>(id, kAudioDevicePropertyBufferFrameSize)},
            {"canBeDefault", number<UInt32>(id, kAudioDevicePropertyDeviceCanBeDefaultDevice)},
            {"inputStreams", ids(id, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput))},
            {"outputStreams", ids(id, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput))},
            {"streams", streams}};
}

AudioObjectID microphone(OSStatus& status) {
    CFStringRef uid = CFStringCreateWithCString(nullptr, ostrel::microphoneDeviceUID, kCFStringEncodingUTF8);
    AudioObjectID found = kAudioObjectUnknown;
    UInt32 size = sizeof found;
    const auto where = address(kAudioHardwarePropertyTranslateUIDToDevice);
    status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof uid, &uid, &size, &found);
    CFRelease(uid);
    return found;
}

int probe() {
    json devices = json::array();
    for (AudioObjectID id : ids(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices)))
        devices.push_back(device(id));
    OSStatus status = 0;
    const AudioObjectID found = microphone(status);
    const json report = {{"devices", devices}, {"translateStatus", status}, {"microphone", found}};
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

struct Renders {
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t wanted = 0;
    std::uint64_t calls = 0;
    std::vector<UInt32> frames;
    std::chrono::steady_clock::time_point first, last;

    static OSStatus render(void* context, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                           UInt32 count, AudioBufferList* data) {
        auto& self = *static_cast<Renders*>(context);
        std::memset(data->mBuffers[0].mData, 0, data->mBuffers[0].mDataByteSize);
        std::lock_guard lock(self.mutex);
        const auto now = std::chrono::steady_clock::now();
        if (self.calls == 0)
            self.first = now;
        if (self.calls++ < self.wanted) {
            self.frames.push_back(count);
            self.last = now;
        }
        self.done.notify_all();
        return 0;
    }
};

int play(std::uint64_t cycles) {
    json report;
    OSStatus status = 0;
    const AudioObjectID device = microphone(status);
    report["microphone"] = device;
    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    AudioUnit unit = nullptr;
    report["create"] = AudioComponentInstanceNew(component, &unit);
    const UInt32 enable = 1;
    report["enable"] =
        AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &enable, 4);
    report["select"] = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                            kAudioUnitScope_Global, 0, &device, sizeof device);
    const AudioStreamBasicDescription format{48000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
    report["format"] = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                            &format, sizeof format);
    Renders renders;
    renders.wanted = cycles;
    const AURenderCallbackStruct callback{Renders::render, &renders};
    report["callback"] = AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                              kAudioUnitScope_Input, 0, &callback, sizeof callback);
    report["initialize"] = AudioUnitInitialize(unit);
    report["start"] = AudioOutputUnitStart(unit);
    if (report["start"] == 0) {
        std::unique_lock lock(renders.mutex);
        renders.done.wait_for(lock, std::chrono::seconds(20), [&] { return renders.calls >= cycles; });
    }
    AudioOutputUnitStop(unit);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    std::lock_guard lock(renders.mutex);
    report["calls"] = renders.frames.size();
    report["frames"] = renders.frames;
    report["elapsedNanoseconds"] =
        renders.frames.size() > 1
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(renders.last - renders.first).count()
            : 0;
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "probe" && argc == 2)
        return probe();
    if (role == "play" && argc == 3)
        return play(std::stoull(argv[2]));
    std::fprintf(stderr, "usage: MachineAudioTestProgram probe | play <cycles>\n");
    return 2;
}
