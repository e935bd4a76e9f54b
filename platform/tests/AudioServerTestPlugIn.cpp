// A plug-in for the audio server's own tests: one device, "Test Device", with
// an input and an output stream without controls. Its handler keeps the
// latest mix and answers every read with frames of [input sample time of the
// frame, the latest mix's left sample at the same index], so a recording
// client sees both the times the server passed and what it mixed.
//
// A second factory hands out the same driver behind a table that forwards
// every entry and records the cycle info of each cycle's begin, so a test can
// read what the server passed (AudioServerTestRecordedCycles).
#include <aspl/Driver.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

class Echo final : public aspl::IORequestHandler {
public:
    void OnReadClientInput(const std::shared_ptr<aspl::Client>&, const std::shared_ptr<aspl::Stream>&,
                           Float64, Float64 sampleTime, void* bytes, UInt32 bytesCount) override {
        auto* frames = static_cast<Float32*>(bytes);
        for (UInt32 k = 0; k < bytesCount / 8; ++k) {
            frames[2 * k] = static_cast<Float32>(sampleTime + k);
            frames[2 * k + 1] = k < mix_.size() / 2 ? mix_[2 * k] : 0.0f;
        }
    }
    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>&, Float64, Float64, const void* bytes,
                            UInt32 bytesCount) override {
        std::memcpy(mix_.data(), bytes, std::min<std::size_t>(bytesCount, mix_.size() * sizeof(Float32)));
    }

private:
    std::array<Float32, 2 * 4096> mix_{};
};

std::shared_ptr<aspl::Driver> makeTestDriver() {
    auto context = std::make_shared<aspl::Context>();
    aspl::DeviceParameters parameters;
    parameters.Name = "Test Device";
    parameters.DeviceUID = "ostrel.test.device";
    parameters.SampleRate = 48000;
    auto device = std::make_shared<aspl::Device>(context, parameters);
    aspl::StreamParameters stream;
    // The server's cycles carry interleaved 32-bit float.
    stream.Format = {48000.0, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
    stream.Direction = aspl::Direction::Input;
    device->AddStreamAsync(stream);
    stream.Direction = aspl::Direction::Output;
    device->AddStreamAsync(stream);
    device->SetIOHandler(std::make_shared<Echo>());
    auto plugin = std::make_shared<aspl::Plugin>(context);
    plugin->AddDevice(device);
    return std::make_shared<aspl::Driver>(context, plugin);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void* AudioServerTestFactory(CFAllocatorRef,
                                                                               CFUUIDRef type) {
    if (type == nullptr || !CFEqual(type, kAudioServerPlugInTypeUUID))
        return nullptr;
    static const auto driver = makeTestDriver();
    return driver->GetReference();
}

extern "C" __attribute__((visibility("default"))) void* AudioServerTestNullFactory(CFAllocatorRef,
                                                                                   CFUUIDRef) {
    return nullptr;
}

namespace {

AudioServerPlugInDriverRef inner = nullptr;
AudioServerPlugInDriverInterface recordingTable;
AudioServerPlugInDriverInterface* recordingInterface = &recordingTable;
const AudioServerPlugInDriverRef recordingReference = &recordingInterface;

std::mutex recordedMutex;
std::vector<AudioServerPlugInIOCycleInfo> recorded;

template <class Entry> struct Forward;
template <class Result, class... Arguments>
struct Forward<Result (*)(AudioServerPlugInDriverRef, Arguments...)> {
    template <Result (*AudioServerPlugInDriverInterface::*entry)(AudioServerPlugInDriverRef, Arguments...)>
    static Result To(AudioServerPlugInDriverRef, Arguments... arguments) {
        return ((*inner)->*entry)(inner, arguments...);
    }
};

#define OSTREL_FORWARD(name)                                                                                 \
    recordingTable.name = Forward<decltype(recordingTable.name)>::To<&AudioServerPlugInDriverInterface::name>

OSStatus RecordingBegin(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, UInt32 operation,
                        UInt32 frames, const AudioServerPlugInIOCycleInfo* info) {
    if (operation == kAudioServerPlugInIOOperationCycle && info != nullptr) {
        std::lock_guard lock(recordedMutex);
        recorded.push_back(*info);
    }
    return (*inner)->BeginIOOperation(inner, device, client, operation, frames, info);
}

void MakeRecordingTable() {
    recordingTable = **inner;
    recordingTable.QueryInterface = [](void*, REFIID uuid, LPVOID* out) {
        const HRESULT result = (*inner)->QueryInterface(inner, uuid, out);
        if (result == S_OK && out != nullptr && *out == inner)
            *out = recordingReference;
        return result;
    };
    recordingTable.AddRef = [](void*) { return (*inner)->AddRef(inner); };
    recordingTable.Release = [](void*) { return (*inner)->Release(inner); };
    OSTREL_FORWARD(Initialize);
    OSTREL_FORWARD(CreateDevice);
    OSTREL_FORWARD(DestroyDevice);
    OSTREL_FORWARD(AddDeviceClient);
    OSTREL_FORWARD(RemoveDeviceClient);
    OSTREL_FORWARD(PerformDeviceConfigurationChange);
    OSTREL_FORWARD(AbortDeviceConfigurationChange);
    OSTREL_FORWARD(HasProperty);
    OSTREL_FORWARD(IsPropertySettable);
    OSTREL_FORWARD(GetPropertyDataSize);
    OSTREL_FORWARD(GetPropertyData);
    OSTREL_FORWARD(SetPropertyData);
    OSTREL_FORWARD(StartIO);
    OSTREL_FORWARD(StopIO);
    OSTREL_FORWARD(GetZeroTimeStamp);
    OSTREL_FORWARD(WillDoIOOperation);
    OSTREL_FORWARD(DoIOOperation);
    OSTREL_FORWARD(EndIOOperation);
    recordingTable.BeginIOOperation = RecordingBegin;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void*
AudioServerTestRecordingFactory(CFAllocatorRef allocator, CFUUIDRef type) {
    void* driver = AudioServerTestFactory(allocator, type);
    if (driver == nullptr)
        return nullptr;
    static std::once_flag made;
    std::call_once(made, [&] {
        inner = static_cast<AudioServerPlugInDriverRef>(driver);
        MakeRecordingTable();
    });
    return recordingReference;
}

// Copies up to `capacity` of the cycle infos recorded so far; returns how many
// were recorded in all.
extern "C" __attribute__((visibility("default"))) UInt32
AudioServerTestRecordedCycles(AudioServerPlugInIOCycleInfo* out, UInt32 capacity) {
    std::lock_guard lock(recordedMutex);
    for (UInt32 i = 0; i < capacity && i < recorded.size(); ++i)
        out[i] = recorded[i];
    return static_cast<UInt32>(recorded.size());
}
