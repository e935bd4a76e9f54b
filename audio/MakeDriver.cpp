/*
 * Turns the shared description of the microphone into a libASPL object graph: one context, one
 * device with two streams, one Loopback and the plug-in and driver around them. The compile-time
 * checks tie the published format to the frame size that Loopback copies, so the two cannot drift
 * apart unnoticed. Each call builds a new graph, and the caller gets it through the returned
 * driver.
 */
#include "MakeDriver.hpp"

#include "Loopback.hpp"

#include <Ostrel/Shared.hpp>

namespace ostrel::audio {

namespace {

// The device's rate is a whole number of frames per second.
constexpr UInt32 sampleRate = static_cast<UInt32>(programMicrophone.format.sampleRate);
// The cast drops a fraction: a rate of 44,100.5 would become 44,100 and fail to compile here.
static_assert(sampleRate == programMicrophone.format.sampleRate);
constexpr UInt32 inputLatency = static_cast<UInt32>(Loopback::readDelay);

constexpr AudioStreamBasicDescription programAudioFormat{
    .mSampleRate = programMicrophone.format.sampleRate,
    .mFormatID = kAudioFormatLinearPCM,
    .mFormatFlags = programMicrophone.format.formatFlags,
    .mBytesPerPacket = static_cast<UInt32>(programMicrophone.format.bytesPerFrame()),
    .mFramesPerPacket = 1,
    .mBytesPerFrame = static_cast<UInt32>(programMicrophone.format.bytesPerFrame()),
    .mChannelsPerFrame = programMicrophone.format.channels,
    .mBitsPerChannel = programMicrophone.format.bitsPerChannel,
    .mReserved = 0,
};
static_assert(programMicrophone.format.formatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked));
// Loopback divides buffers into units of its own constant, so another frame size would store
// pieces of frames under wrong positions.
static_assert(programMicrophone.format.bytesPerFrame() == Loopback::bytesPerFrame);

} // namespace

std::shared_ptr<aspl::Driver> makeDriver() {
    auto context = std::make_shared<aspl::Context>();

    aspl::DeviceParameters deviceParameters;
    deviceParameters.Name = programMicrophone.name;
    deviceParameters.Manufacturer = "Ostrel";
    deviceParameters.DeviceUID = programMicrophone.deviceUID;
    deviceParameters.ModelUID = programMicrophone.modelUID;
    deviceParameters.SampleRate = sampleRate;
    deviceParameters.ChannelCount = programMicrophone.format.channels;
    // Only applications that pick the device by its UID (the bridge) play into it.
    deviceParameters.CanBeDefault = false;
    deviceParameters.CanBeDefaultForSystemSounds = false;
    deviceParameters.ConfigurationApplicationBundleID = programMicrophone.configurationApplication;

    auto device = std::make_shared<aspl::Device>(context, deviceParameters);

    aspl::StreamParameters streamParameters;
    streamParameters.Direction = aspl::Direction::Input;
    streamParameters.StartingChannel = 1;
    streamParameters.Format = programAudioFormat;
    streamParameters.Latency = inputLatency;
    device->AddStreamWithControlsAsync(streamParameters);

    // The channel and format set for the input carry over; only direction and latency differ.
    streamParameters.Direction = aspl::Direction::Output;
    // Loopback applies the whole delay when reading, so it is reported on the input stream alone.
    streamParameters.Latency = 0;
    device->AddStreamWithControlsAsync(streamParameters);

    // One object takes both roles because OnStartIO must clear the same ring that the I/O
    // operations use.
    auto loopback = std::make_shared<Loopback>();
    device->SetControlHandler(loopback);
    device->SetIOHandler(loopback);

    auto plugin = std::make_shared<aspl::Plugin>(context);
    plugin->AddDevice(device);

    return std::make_shared<aspl::Driver>(context, plugin);
}

} // namespace ostrel::audio
