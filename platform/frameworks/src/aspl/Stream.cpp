/*
 * Describes one audio stream with a fixed format and runs its samples through optional volume and
 * mute controls. Format, direction, latency and starting channel come from the construction
 * parameters; the property code reports them and accepts a format write only if it asks for the
 * format already in use. Unhandled selectors go to Object.
 */
#include <aspl/Stream.hpp>

#include "PropertyValue.hpp"

namespace aspl {

namespace {

// Compares the fields one by one instead of with memcmp, so the reserved field does not count. The
// sample rate must match exactly.
bool SameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
           a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
           a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
           a.mBitsPerChannel == b.mBitsPerChannel;
}

} // namespace

Stream::Stream(std::shared_ptr<const Context> context, const StreamParameters& parameters)
    : Object(std::move(context), kAudioStreamClassID, kAudioObjectClassID), parameters_(parameters) {}

AudioObjectPropertyScope Stream::GetScope() const {
    return parameters_.Direction == Direction::Input ? kAudioObjectPropertyScopeInput
                                                     : kAudioObjectPropertyScopeOutput;
}

UInt32 Stream::GetTerminalType() const {
    return parameters_.Direction == Direction::Input ? kAudioStreamTerminalTypeMicrophone
                                                     : kAudioStreamTerminalTypeSpeaker;
}

// Only stores the pointer, and null detaches the control. There is no lock around volume_ or
// mute_, so attaching must not overlap with ApplyProcessing.
void Stream::AttachVolumeControl(std::shared_ptr<VolumeControl> control) {
    volume_ = std::move(control);
}

void Stream::AttachMuteControl(std::shared_ptr<MuteControl> control) {
    mute_ = std::move(control);
}

void Stream::ApplyProcessing(Float32* samples, UInt32 frameCount, UInt32 channelCount) const {
    // Volume also limits samples to -1..1, so without a volume control they pass unlimited. Mute
    // comes last, so its zeros are final, even for a NaN that the volume step lets through.
    if (volume_)
        volume_->ApplyProcessing(samples, frameCount, channelCount);
    if (mute_)
        mute_->ApplyProcessing(samples, frameCount, channelCount);
}

bool Stream::GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                              PropertyValue& value) const {
    // The rate range has equal ends, so a 48000 Hz stream offers 48000 to 48000 and no other rate.
    const AudioStreamRangedDescription ranged{
        parameters_.Format, AudioValueRange{parameters_.Format.mSampleRate, parameters_.Format.mSampleRate}};
    switch (address.mSelector) {
    case kAudioStreamPropertyIsActive:
        value.Set<UInt32>(GetIsActive() ? 1 : 0);
        return true;
    case kAudioStreamPropertyDirection:
        value.Set<UInt32>(static_cast<UInt32>(parameters_.Direction));
        return true;
    case kAudioStreamPropertyTerminalType:
        value.Set<UInt32>(GetTerminalType());
        return true;
    case kAudioStreamPropertyStartingChannel:
        value.Set<UInt32>(parameters_.StartingChannel);
        return true;
    case kAudioStreamPropertyLatency:
        value.Set<UInt32>(parameters_.Latency);
        return true;
    // Virtual and physical format are the same, since the stream converts nothing between them.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
        value.Set<AudioStreamBasicDescription>(parameters_.Format);
        return true;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
        value.SetArray(std::vector<AudioStreamRangedDescription>{ranged});
        return true;
    default:
        return Object::GetPropertyValue(address, request, value);
    }
}

// Writable means that a write is looked at, not that the format can change; SetPropertyValue makes
// that decision.
bool Stream::IsPropertyWritable(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioStreamPropertyVirtualFormat ||
           address.mSelector == kAudioStreamPropertyPhysicalFormat;
}

// The stream has one format; setting it to that format is accepted and changes nothing.
OSStatus Stream::SetPropertyValue(const AudioObjectPropertyAddress&, UInt32 dataSize, const void* data) {
    AudioStreamBasicDescription format{};
    // The selector is not checked because both writable properties share one format and
    // SetPropertyData has already turned away the others.
    if (!ReadValue(dataSize, data, format))
        return kAudioHardwareBadPropertySizeError;
    return SameFormat(format, parameters_.Format) ? kAudioHardwareNoError
                                                  : kAudioDeviceUnsupportedFormatError;
}

} // namespace aspl
