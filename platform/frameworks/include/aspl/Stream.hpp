// One stream of a device: its direction, channels and format, and the volume
// and mute controls attached to it.
#pragma once

#include <aspl/Direction.hpp>
#include <aspl/MuteControl.hpp>
#include <aspl/Object.hpp>
#include <aspl/VolumeControl.hpp>

namespace aspl {

struct StreamParameters {
    aspl::Direction Direction = aspl::Direction::Output;
    UInt32 StartingChannel = 1;
    // Physical and virtual format, and the only available one. The kit's
    // default is 16-bit signed integer stereo at 44.1 kHz.
    AudioStreamBasicDescription Format = {
        .mSampleRate = 44100.0,
        .mFormatID = kAudioFormatLinearPCM,
        .mFormatFlags =
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked,
        .mBytesPerPacket = 4,
        .mFramesPerPacket = 1,
        .mBytesPerFrame = 4,
        .mChannelsPerFrame = 2,
        .mBitsPerChannel = 16,
        .mReserved = 0,
    };
    UInt32 Latency = 0; // frames
};

// Property calls from any non-real-time thread; ApplyProcessing on the I/O
// thread. Controls are attached before the stream is added to a device and
// never change afterwards.
class Stream : public Object {
public:
    Stream(std::shared_ptr<const Context> context, const StreamParameters& parameters = {});

    aspl::Direction GetDirection() const { return parameters_.Direction; }
    AudioObjectPropertyScope GetScope() const;
    UInt32 GetStartingChannel() const { return parameters_.StartingChannel; }
    UInt32 GetTerminalType() const;
    const AudioStreamBasicDescription& GetPhysicalFormat() const { return parameters_.Format; }
    const AudioStreamBasicDescription& GetVirtualFormat() const { return parameters_.Format; }
    UInt32 GetLatency() const { return parameters_.Latency; }
    bool GetIsActive() const { return true; }

    void AttachVolumeControl(std::shared_ptr<VolumeControl> control);
    void AttachMuteControl(std::shared_ptr<MuteControl> control);
    const std::shared_ptr<VolumeControl>& GetVolumeControl() const { return volume_; }
    const std::shared_ptr<MuteControl>& GetMuteControl() const { return mute_; }

    // Volume, then mute, on float samples. Real-time safe.
    void ApplyProcessing(Float32* samples, UInt32 frameCount, UInt32 channelCount) const;

protected:
    bool GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                          PropertyValue& value) const override;
    bool IsPropertyWritable(const AudioObjectPropertyAddress& address) const override;
    OSStatus SetPropertyValue(const AudioObjectPropertyAddress& address, UInt32 dataSize,
                              const void* data) override;

private:
    const StreamParameters parameters_;
    std::shared_ptr<VolumeControl> volume_;
    std::shared_ptr<MuteControl> mute_;
};

} // namespace aspl
