/*
 * Wires one virtual audio device to one Loopback, so that what is played into the output stream
 * can be recorded from the input stream. Compile-time checks tie the shared format constants to
 * the ring's frame layout.
 */
#include "MakeDriver.hpp"

#include "Loopback.hpp"

#include <Ostrel/Shared.hpp>

namespace ostrel::audio {

namespace {

// The device's rate is a whole number of frames per second.
constexpr UInt32 sampleRate = static_cast<UInt32>(audioSampleRate);
// A fractional rate would be truncated by the cast, 44,100.5 to 44,100, and stop the build here.
static_assert(sampleRate == audioSampleRate);
// Taken from the ring's read delay so that the latency announced to clients follows the real one.
constexpr UInt32 inputLatency = static_cast<UInt32>(Loopback::readDelay);

// Uncompressed audio has one frame per packet, so packet and frame have the same size.
constexpr AudioStreamBasicDescription programAudioFormat{
    .mSampleRate = audioSampleRate,
    .mFormatID = kAudioFormatLinearPCM,
    .mFormatFlags = audioFormatFlags,
    .mBytesPerPacket = static_cast<UInt32>(audioBytesPerFrame),
    .mFramesPerPacket = 1,
    .mBytesPerFrame = static_cast<UInt32>(audioBytesPerFrame),
    .mChannelsPerFrame = audioChannels,
    .mBitsPerChannel = audioBitsPerChannel,
    .mReserved = 0,
};
// Without the non-interleaved flag both channels share one buffer, which the Loopback needs to
// copy a stereo frame as one unit.
static_assert(audioFormatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked));
static_assert(audioBytesPerFrame == Loopback::bytesPerFrame);

} // namespace

std::shared_ptr<aspl::Driver> makeDriver() {
    auto context = std::make_shared<aspl::Context>();

    aspl::DeviceParameters deviceParameters;
    deviceParameters.Name = "Ostrel Microphone";
    deviceParameters.Manufacturer = "Ostrel";
    deviceParameters.DeviceUID = microphoneDeviceUID;
    deviceParameters.ModelUID = microphoneModelUID;
    deviceParameters.SampleRate = sampleRate;
    deviceParameters.ChannelCount = audioChannels;
    // Only applications that pick the device by its UID (the bridge) play into it.
    deviceParameters.CanBeDefault = false;
    deviceParameters.CanBeDefaultForSystemSounds = false;
    deviceParameters.ConfigurationApplicationBundleID = microphoneConfigurationApplication;

    auto device = std::make_shared<aspl::Device>(context, deviceParameters);

    aspl::StreamParameters streamParameters;
    streamParameters.Direction = aspl::Direction::Input;
    streamParameters.StartingChannel = 1;
    streamParameters.Format = programAudioFormat;
    streamParameters.Latency = inputLatency;
    device->AddStreamWithControlsAsync(streamParameters);

    // Format and starting channel carry over from the input stream. The latency is cleared because
    // the ring's delay applies on the read side only; leaving it would count the 1,024 frames
    // twice.
    streamParameters.Direction = aspl::Direction::Output;
    streamParameters.Latency = 0;
    device->AddStreamWithControlsAsync(streamParameters);

    // Both roles need the same object: starting I/O must clear the stamps of the very ring that
    // the I/O calls write and read.
    auto loopback = std::make_shared<Loopback>();
    device->SetControlHandler(loopback);
    device->SetIOHandler(loopback);

    auto plugin = std::make_shared<aspl::Plugin>(context);
    plugin->AddDevice(device);

    return std::make_shared<aspl::Driver>(context, plugin);
}

} // namespace ostrel::audio
