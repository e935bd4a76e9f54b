/*
 * Keeps one mute flag, offers it to the host as a boolean control property and silences sample
 * buffers while it is set. The flag is atomic, so the processing path reads it without a lock
 * while property writes change it. Selectors not handled here fall through to Object.
 */
#include <aspl/MuteControl.hpp>

#include "PropertyValue.hpp"

#include <cstring>

namespace aspl {

MuteControl::MuteControl(std::shared_ptr<const Context> context, const MuteControlParameters& parameters)
    : Object(std::move(context), kAudioMuteControlClassID, kAudioBooleanControlClassID),
      parameters_(parameters) {}

bool MuteControl::GetIsMuted() const {
    return muted_.load(std::memory_order_relaxed);
}

// Stores the flag without telling the host; the change notification is sent by SetPropertyValue.
void MuteControl::SetIsMuted(bool muted) {
    muted_.store(muted, std::memory_order_relaxed);
}

void MuteControl::ApplyProcessing(Float32* samples, UInt32 frameCount, UInt32 channelCount) const {
    // All-zero bytes are 0.0f in each sample, so 512 frames of 2 channels clear 512 * 2 * 4 = 4096
    // bytes.
    if (GetIsMuted())
        std::memset(samples, 0, static_cast<std::size_t>(frameCount) * channelCount * sizeof(Float32));
}

bool MuteControl::GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                                   PropertyValue& value) const {
    switch (address.mSelector) {
    case kAudioControlPropertyScope:
        value.Set<AudioObjectPropertyScope>(parameters_.Scope);
        return true;
    case kAudioControlPropertyElement:
        value.Set<AudioObjectPropertyElement>(parameters_.Element);
        return true;
    case kAudioBooleanControlPropertyValue:
        value.Set<UInt32>(GetIsMuted() ? 1 : 0);
        return true;
    default:
        return Object::GetPropertyValue(address, request, value);
    }
}

bool MuteControl::IsPropertyWritable(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioBooleanControlPropertyValue;
}

OSStatus MuteControl::SetPropertyValue(const AudioObjectPropertyAddress& address, UInt32 dataSize,
                                       const void* data) {
    UInt32 value = 0;
    if (!ReadValue(dataSize, data, value))
        return kAudioHardwareBadPropertySizeError;
    // Any nonzero value mutes: writing 5 stores true and reads back as 1.
    const bool muted = value != 0;
    if (muted != GetIsMuted()) {
        // The flag is stored before the notification, so a host that reads it back sees the new
        // state.
        SetIsMuted(muted);
        NotifyPropertiesChanged({{kAudioBooleanControlPropertyValue, address.mScope, address.mElement}});
    }
    return kAudioHardwareNoError;
}

} // namespace aspl
