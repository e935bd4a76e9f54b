// A plug-in for the audio server's own tests: one device, "Test Device", with
// an input and an output stream without controls. Its handler keeps the
// latest mix and answers every read with frames of [input sample time of the
// frame, the latest mix's left sample at the same index], so a recording
// client sees both the times the server passed and what it mixed.
#include <aspl/Driver.hpp>

#include <array>
#include <atomic>
#include <cstring>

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
