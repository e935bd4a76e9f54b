/*
 * Keeps a volume as an integer step, converts it to decibels and to a linear gain, and applies
 * that gain to samples. Every setter ends in Store, which clamps the step and caches the matching
 * gain, so the processing path does no logarithms or powers. The decibel value is derived from the
 * step on each read. Both stored values are atomics, written one after the other, so a concurrent
 * reader may briefly see a new step with the old gain.
 */
#include <aspl/VolumeControl.hpp>

#include "PropertyValue.hpp"

#include <algorithm>
#include <cmath>

namespace aspl {

VolumeControl::VolumeControl(std::shared_ptr<const Context> context,
                             const VolumeControlParameters& parameters)
    : Object(std::move(context), kAudioVolumeControlClassID, kAudioLevelControlClassID),
      parameters_(parameters), raw_(0), scalar_(0.0f) {
    Store(parameters_.InitialRawValue);
}

// Maps steps linearly to decibels. With steps 0..96 over -96..0 dB, step 48 gives -96 + 48 * 96 /
// 96 = -48 dB. A range with a single step would divide by zero, so it answers the maximum.
Float32 VolumeControl::DecibelsOfRaw(SInt32 raw) const {
    const auto& p = parameters_;
    if (p.MaxRawValue == p.MinRawValue)
        return p.MaxDecibelValue;
    return p.MinDecibelValue + static_cast<Float32>(raw - p.MinRawValue) *
                                   (p.MaxDecibelValue - p.MinDecibelValue) /
                                   static_cast<Float32>(p.MaxRawValue - p.MinRawValue);
}

SInt32 VolumeControl::RawOfDecibels(Float32 decibels) const {
    const auto& p = parameters_;
    if (std::isnan(decibels) || p.MaxDecibelValue == p.MinDecibelValue)
        return p.MaxRawValue;
    const Float32 clamped = std::clamp(decibels, p.MinDecibelValue, p.MaxDecibelValue);
    const Float32 steps = (clamped - p.MinDecibelValue) *
                          static_cast<Float32>(p.MaxRawValue - p.MinRawValue) /
                          (p.MaxDecibelValue - p.MinDecibelValue);
    return p.MinRawValue + static_cast<SInt32>(std::lround(steps));
}

void VolumeControl::Store(SInt32 raw) {
    // std::clamp needs the minimum not to exceed the maximum, so the parameters must be ordered,
    // and the decibel limits likewise.
    raw = std::clamp(raw, parameters_.MinRawValue, parameters_.MaxRawValue);
    // The lowest step is silence rather than its decibel value's tiny gain.
    const Float32 scalar =
        raw == parameters_.MinRawValue ? 0.0f : ConvertDecibelsToScalar(DecibelsOfRaw(raw));
    raw_.store(raw, std::memory_order_relaxed);
    scalar_.store(scalar, std::memory_order_relaxed);
}

SInt32 VolumeControl::GetRawValue() const {
    return raw_.load(std::memory_order_relaxed);
}

Float32 VolumeControl::GetDecibelValue() const {
    return DecibelsOfRaw(GetRawValue());
}

AudioValueRange VolumeControl::GetDecibelRange() const {
    return AudioValueRange{parameters_.MinDecibelValue, parameters_.MaxDecibelValue};
}

Float32 VolumeControl::GetScalarValue() const {
    return scalar_.load(std::memory_order_relaxed);
}

void VolumeControl::SetRawValue(SInt32 value) {
    Store(value);
}

void VolumeControl::SetDecibelValue(Float32 value) {
    Store(RawOfDecibels(value));
}

void VolumeControl::SetScalarValue(Float32 value) {
    // The negated comparison is deliberate: NaN fails `value > 0`, whereas `value <= 0` would let
    // it through.
    if (!(value > 0.0f)) { // zero, negative or NaN
        Store(parameters_.MinRawValue);
        return;
    }
    // The value snaps to a step, so it may read back differently: with steps 0..96 over -96..0 dB,
    // 0.5 is -6.02 dB, becomes step 90 and reads back as about 0.501.
    Store(RawOfDecibels(ConvertScalarToDecibels(value)));
}

Float32 VolumeControl::ConvertScalarToDecibels(Float32 scalar) const {
    if (!(scalar > 0.0f))
        return parameters_.MinDecibelValue;
    // Scalars above 1 count as 1, so the result never exceeds 0 dB even if the range goes higher.
    return std::clamp(20.0f * std::log10(std::min(scalar, 1.0f)), parameters_.MinDecibelValue,
                      parameters_.MaxDecibelValue);
}

Float32 VolumeControl::ConvertDecibelsToScalar(Float32 decibels) const {
    if (std::isnan(decibels))
        return 1.0f;
    const Float32 clamped = std::clamp(decibels, parameters_.MinDecibelValue, parameters_.MaxDecibelValue);
    return std::min(1.0f, std::pow(10.0f, clamped / 20.0f));
}

void VolumeControl::ApplyProcessing(Float32* samples, UInt32 frameCount, UInt32 channelCount) const {
    // Loaded once, so a volume change during the loop cannot split the buffer between two gains.
    const Float32 gain = GetScalarValue();
    const std::size_t count = static_cast<std::size_t>(frameCount) * channelCount;
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = std::clamp(samples[i] * gain, -1.0f, 1.0f);
}

bool VolumeControl::GetPropertyValue(const AudioObjectPropertyAddress& address,
                                     const PropertyRequest& request, PropertyValue& value) const {
    Float32 input = 0.0f;
    switch (address.mSelector) {
    case kAudioControlPropertyScope:
        value.Set<AudioObjectPropertyScope>(parameters_.Scope);
        return true;
    case kAudioControlPropertyElement:
        value.Set<AudioObjectPropertyElement>(parameters_.Element);
        return true;
    case kAudioLevelControlPropertyScalarValue:
        value.Set<Float32>(GetScalarValue());
        return true;
    case kAudioLevelControlPropertyDecibelValue:
        value.Set<Float32>(GetDecibelValue());
        return true;
    case kAudioLevelControlPropertyDecibelRange:
        value.Set<AudioValueRange>(GetDecibelRange());
        return true;
    // The conversions translate the value the caller put into the buffer.
    case kAudioLevelControlPropertyConvertScalarToDecibels:
        // The result is ignored on purpose: size and existence queries bring no input, and `input`
        // then stays 0 so that the answer still has its size.
        ReadValue(request.InputSize, request.Input, input);
        value.Set<Float32>(ConvertScalarToDecibels(input));
        return true;
    case kAudioLevelControlPropertyConvertDecibelsToScalar:
        ReadValue(request.InputSize, request.Input, input);
        value.Set<Float32>(ConvertDecibelsToScalar(input));
        return true;
    default:
        return Object::GetPropertyValue(address, request, value);
    }
}

bool VolumeControl::IsPropertyWritable(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioLevelControlPropertyScalarValue ||
           address.mSelector == kAudioLevelControlPropertyDecibelValue;
}

OSStatus VolumeControl::SetPropertyValue(const AudioObjectPropertyAddress& address, UInt32 dataSize,
                                         const void* data) {
    Float32 value = 0.0f;
    if (!ReadValue(dataSize, data, value))
        return kAudioHardwareBadPropertySizeError;
    const SInt32 before = GetRawValue();
    if (address.mSelector == kAudioLevelControlPropertyScalarValue)
        SetScalarValue(value);
    else
        SetDecibelValue(value);
    // Compares steps, not the written values: in the range above, writing -6.3 dB at step 90
    // rounds back to 90 and sends nothing. A changed step alters both scalar and decibels, so both
    // are announced whichever was written.
    if (GetRawValue() != before) {
        NotifyPropertiesChanged({{kAudioLevelControlPropertyScalarValue, address.mScope, address.mElement},
                                 {kAudioLevelControlPropertyDecibelValue, address.mScope, address.mElement}});
    }
    return kAudioHardwareNoError;
}

} // namespace aspl
