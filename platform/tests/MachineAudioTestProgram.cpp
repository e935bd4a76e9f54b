// An application of a simulated machine for the machine-audio tests, in one
// of two roles:
//   probe   prints one JSON line with what CoreAudio answers: every device
//       with its properties and streams, and the UID translation of the
//       Ostrel microphone.
//   play <cycles>   plays into the device of the Ostrel microphone's UID
//       through the HAL output unit, as the bridge does, until the unit has
//       called its render callback <cycles> times; prints one JSON line with
//       the statuses, the calls, and the frames, output sample time and host
//       time of each call (the server's stamps of the cycle it renders). Each
//       frame it plays carries the output sample time at
//       which it is to be mixed (see `positionOf`). Options after <cycles>:
//       `--announce N` prints "rendered N" after N calls; `--late N` makes
//       call N take 50 ms (beyond its two-period deadline), so the player misses cycles.
//   mute <input|output> <0|1>   sets the microphone's mute of that scope
//       (kAudioDevicePropertyMute) and reads it back; prints the statuses
//       and the value read.
//   record <cycles>   records from the microphone's input stream with an I/O
//       procedure (output off), as a recording application does, prints
//       "recording" once started, and after <cycles> cycles one JSON line:
//       frames, silent frames, frames whose position is exactly the input
//       latency (1,024 frames) before their input sample time, other frames,
//       and gaps in the input sample times.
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
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

// Each role looks up the microphone by UID through `microphone`, works on the device and prints
// its findings as JSON. CoreAudio failures are not fatal: their statuses go into the report and
// the role runs on, so exit status 0 does not mean that the calls succeeded. `play` and `record`
// lend a stack object to a callback on an audio thread; the callback fills it under its mutex and
// signals, while the main thread waits with a time bound. Both must stop and remove the callback
// before they read the totals and let the object go.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// The result has two shapes: a JSON string, or an object {"status": n} when the call fails or
// hands back no string. In the latter case the status can be 0.
json text(AudioObjectID object, AudioObjectPropertySelector selector) {
    CFStringRef value = nullptr;
    UInt32 size = sizeof value;
    const auto where = address(selector);
    const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value);
    if (status != 0 || value == nullptr)
        return {{"status", status}};
    char buffer[512] = {};
    CFStringGetCString(value, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // The caller owns the string this property returns, so it is released here, after its
    // characters have been copied out.
    CFRelease(value);
    return buffer;
}

// `T` must be the property's own type, since its size is the room offered to the call: UInt32 for
// most of the values read here, Float64 for the nominal sample rate. A failure gives {"status": n}
// in place of the number.
template <class T> json number(AudioObjectID object, AudioObjectPropertySelector selector) {
    T value{};
    UInt32 size = sizeof value;
    const auto where = address(selector);
    const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value);
    if (status != 0)
        return {{"status", status}};
    return value;
}

// Asks for the size first, then for the data: 12 bytes make room for three 4-byte IDs. A failure
// of either call gives an empty list, which a caller cannot tell from an object that has none.
std::vector<AudioObjectID> ids(AudioObjectID object, const AudioObjectPropertyAddress& where) {
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != 0)
        return {};
    std::vector<AudioObjectID> found(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, found.data()) != 0)
        return {};
    // The second call sets `size` to the bytes it really wrote. If the list shrank between the
    // calls, this drops the zero entries left at the end.
    found.resize(size / sizeof(AudioObjectID));
    return found;
}

json stream(AudioObjectID id) {
    // Zeroed so that a failed read reports a format of zeros next to its non-zero `formatStatus`,
    // not stray memory.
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
    // Asked at the global scope; `inputStreams` and `outputStreams` below ask for the same
    // selector at one scope each, so a reader can check the lists against each other.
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
    CFStringRef uid =
        CFStringCreateWithCString(nullptr, ostrel::programMicrophone.deviceUID, kCFStringEncodingUTF8);
    // Stays kAudioObjectUnknown if the call fails. A UID that no device has also yields this
    // value, with status 0, so the status alone does not show that the microphone exists.
    AudioObjectID found = kAudioObjectUnknown;
    UInt32 size = sizeof found;
    const auto where = address(kAudioHardwarePropertyTranslateUIDToDevice);
    // The UID travels as the qualifier: what is passed is the address and size of the CFStringRef
    // itself, not of its characters.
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

// A frame that says which output sample time it was mixed at: left =
// position / 2^24, right = -left, exact in 32-bit float below 2^24.
constexpr double positionScale = 16'777'216.0;
// Dividing by a power of two changes only the exponent, so no bits are lost: time 4,096 gives
// 2^-12, or 0.000244140625. Time 0 gives 0 in both channels, which `Recording::io` counts as
// silence. Values stay below full scale for 2^24 frames, about 349 s at 48 kHz.
float positionOf(double sampleTime) {
    return static_cast<float>(sampleTime / positionScale);
}

struct Renders {
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t wanted = 0;
    // Counts callbacks without limit, also those past `wanted`, whereas the three vectors stop
    // growing there.
    std::uint64_t calls = 0;
    // Counted from 1, like `late`. 0 turns either off, because `calls + 1` is never 0.
    std::uint64_t announce = 0;
    std::uint64_t late = 0;
    // The three vectors grow together: the same index in each is the same call.
    std::vector<UInt32> frames;
    std::vector<double> sampleTimes;
    std::vector<std::uint64_t> hostTimes;

    // Relies on the interleaved stereo format that `play` sets: one buffer, with left and right
    // side by side. The samples are written before the mutex is taken, as only the shared counters
    // and vectors need it.
    static OSStatus render(void* context, AudioUnitRenderActionFlags*, const AudioTimeStamp* time, UInt32,
                           UInt32 count, AudioBufferList* data) {
        auto& self = *static_cast<Renders*>(context);
        auto* samples = static_cast<float*>(data->mBuffers[0].mData);
        for (UInt32 k = 0; k < count; ++k) {
            samples[2 * k] = positionOf(time->mSampleTime + k);
            samples[2 * k + 1] = -samples[2 * k];
        }
        std::unique_lock lock(self.mutex);
        if (self.calls + 1 == self.announce) {
            std::printf("rendered %llu\n", static_cast<unsigned long long>(self.announce));
            // Stdout is buffered when it is a pipe, so without the flush a waiting parent would
            // not see the line in time.
            std::fflush(stdout);
        }
        if (self.calls + 1 == self.late) {
            // A fault the test asks for: a render that overruns its deadline.
            lock.unlock();
            // Slept without the mutex, so the waiting main thread is not blocked by it. `calls`
            // rises only afterwards: with `late` 3 it stays at 2 during the sleep. At 512 frames
            // and 48 kHz a cycle is 10.67 ms, so this spans more than four.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lock.lock();
        }
        // Compares before counting: with `wanted` 3, the calls that find 0, 1 and 2 are recorded,
        // and the fourth is only counted.
        if (self.calls++ < self.wanted) {
            self.frames.push_back(count);
            self.sampleTimes.push_back(time->mSampleTime);
            self.hostTimes.push_back(time->mHostTime);
        }
        self.done.notify_all();
        return 0;
    }
};

int play(std::uint64_t cycles, std::uint64_t announce, std::uint64_t late) {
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
    // Flags 9 are float (1) plus packed (8). The non-interleaved flag is clear, so two 4-byte
    // channels make 8 bytes per frame and per packet, in the single buffer that `render` fills.
    const AudioStreamBasicDescription format{48000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
    // The input scope of element 0 is the side the program feeds; the unit converts from there to
    // the device's format if they differ.
    report["format"] = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                            &format, sizeof format);
    Renders renders;
    renders.wanted = cycles;
    renders.announce = announce;
    renders.late = late;
    const AURenderCallbackStruct callback{Renders::render, &renders};
    report["callback"] = AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                              kAudioUnitScope_Input, 0, &callback, sizeof callback);
    report["initialize"] = AudioUnitInitialize(unit);
    report["start"] = AudioOutputUnitStart(unit);
    if (report["start"] == 0) {
        std::unique_lock lock(renders.mutex);
        // The cycles' own time, and a bound that only a broken machine reaches.
        const auto bound = std::chrono::milliseconds(cycles * 512 * 1000 / 48000) + std::chrono::seconds(20);
        // The predicate is checked under the mutex, so calls made before the wait began are not
        // missed. For 300 cycles the bound is 3,200 ms plus 20 s. A timeout is no error here: the
        // report simply lists fewer calls.
        renders.done.wait_for(lock, bound, [&] { return renders.calls >= cycles; });
    }
    // The waiting lock has ended with its block. Holding it here could deadlock, since a callback
    // still running needs the mutex before it can return.
    AudioOutputUnitStop(unit);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    std::lock_guard lock(renders.mutex);
    // The number of recorded calls, at most `cycles`, not the running count in `renders.calls`.
    report["calls"] = renders.frames.size();
    report["frames"] = renders.frames;
    report["sampleTimes"] = renders.sampleTimes;
    report["hostTimes"] = renders.hostTimes;
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

struct Recording {
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t wanted = 0;
    // Every counted frame falls into exactly one of `silent`, `delayed` and `other`, so these add
    // up to `frames`. `runs` counts unbroken stretches of delayed frames, which may span cycles.
    std::uint64_t cycles = 0, frames = 0, silent = 0, delayed = 0, other = 0, gaps = 0, runs = 0;
    bool inRun = false;
    // Negative until the first counted cycle, so that cycle cannot be taken for a gap.
    double nextInputTime = -1;
    double firstHeard = -1;

    static OSStatus io(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp*,
                       void* context) {
        auto& self = *static_cast<Recording*>(context);
        std::lock_guard lock(self.mutex);
        // A call with output buffers is not counted. `record` must therefore turn the output
        // stream off, or `cycles` stays 0 and its wait lasts the full 20 s.
        if (self.cycles >= self.wanted || input == nullptr || output != nullptr)
            return 0;
        const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
        // Two 4-byte floats per frame: 4,096 bytes are 512 frames.
        const UInt32 count = input->mBuffers[0].mDataByteSize / 8;
        // A cycle of 512 frames at 1,024 makes 1,536 the next time due; if 2,048 comes instead,
        // that is one gap, however many cycles were skipped.
        if (self.nextInputTime >= 0 && inputTime->mSampleTime != self.nextInputTime)
            ++self.gaps;
        self.nextInputTime = inputTime->mSampleTime + count;
        for (UInt32 k = 0; k < count; ++k) {
            const float left = samples[2 * k], right = samples[2 * k + 1];
            if (left == 0.0f && right == 0.0f) {
                ++self.silent;
                self.inRun = false;
            } else if (right == -left && left == positionOf(inputTime->mSampleTime + k - 1024)) {
                // Exact comparison works because player and recorder compute the value with the
                // same function: at input time 5,120 the left sample must be `positionOf(4096)`.
                ++self.delayed;
                self.runs += self.inRun ? 0 : 1;
                self.inRun = true;
                if (self.firstHeard < 0)
                    self.firstHeard = inputTime->mSampleTime + k;
            } else {
                ++self.other;
                self.inRun = false;
            }
        }
        self.frames += count;
        ++self.cycles;
        self.done.notify_all();
        return 0;
    }
};

int record(std::uint64_t cycles) {
    OSStatus status = 0;
    const AudioObjectID device = microphone(status);
    Recording recording;
    recording.wanted = cycles;
    AudioDeviceIOProcID id = nullptr;
    json report = {{"create", AudioDeviceCreateIOProcID(device, Recording::io, &recording, &id)}};
    // One stream, switched off, for this procedure only. It is set before the start so that the
    // first cycle already comes without output.
    AudioHardwareIOProcStreamUsage noOutput{reinterpret_cast<void*>(id), 1, {0}};
    const auto usage = address(kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeOutput);
    report["usage"] = AudioObjectSetPropertyData(device, &usage, 0, nullptr, sizeof noOutput, &noOutput);
    report["start"] = AudioDeviceStart(device, id);
    // Printed even if the start failed, so a parent waiting for this line goes on; the status is
    // in the final report.
    std::printf("recording\n");
    std::fflush(stdout);
    if (report["start"] == 0) {
        std::unique_lock lock(recording.mutex);
        // The bound is fixed, whatever `cycles` is: at 512 frames and 48 kHz about 1,875 cycles
        // fit into it.
        recording.done.wait_for(lock, std::chrono::seconds(20), [&] { return recording.cycles >= cycles; });
    }
    // Stopped and destroyed before the totals are read, because the procedure holds a pointer to
    // the local `recording`.
    report["stop"] = AudioDeviceStop(device, id);
    report["destroy"] = AudioDeviceDestroyIOProcID(device, id);
    std::lock_guard lock(recording.mutex);
    report.update({{"cycles", recording.cycles},
                   {"frames", recording.frames},
                   {"silent", recording.silent},
                   {"delayed", recording.delayed},
                   {"other", recording.other},
                   {"gaps", recording.gaps},
                   {"runs", recording.runs},
                   {"firstHeard", recording.firstHeard}});
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

int mute(const std::string& scopeName, UInt32 value) {
    OSStatus status = 0;
    const AudioObjectID device = microphone(status);
    const auto where =
        address(kAudioDevicePropertyMute,
                scopeName == "input" ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput);
    json report = {{"set", AudioObjectSetPropertyData(device, &where, 0, nullptr, sizeof value, &value)}};
    // Neither 0 nor 1, so a read that wrote nothing shows up in the report as 99.
    UInt32 read = 99;
    UInt32 size = sizeof read;
    report["get"] = AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &read);
    report["value"] = read;
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "probe" && argc == 2)
        return probe();
    if (role == "play" && argc >= 3) {
        std::uint64_t announce = 0, late = 0;
        // Options come in name and value pairs; `i + 1 < argc` keeps a last name without a value
        // from reading past the arguments.
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            (option == "--announce" ? announce : late) = std::stoull(argv[i + 1]);
        }
        return play(std::stoull(argv[2]), announce, late);
    }
    if (role == "mute" && argc == 4)
        return mute(argv[2], static_cast<UInt32>(std::stoul(argv[3])));
    if (role == "record" && argc == 3)
        return record(std::stoull(argv[2]));
    // Reached when the role is unknown or its argument count does not fit. The text goes to
    // stderr, which leaves stdout to the reports.
    std::fprintf(stderr, "usage: MachineAudioTestProgram probe | play <cycles> | record <cycles>\n");
    return 2;
}
