// A volume control of one scope of a device, attached to a stream: raw steps
// 0 to 96 mapped linearly to -96 dB to 0 dB. The scalar value is the linear
// gain of the decibel value (raw 0 is full silence), so multiplying samples by
// it applies exactly the published attenuation.
#pragma once

#include <aspl/Object.hpp>

namespace aspl {

struct VolumeControlParameters {
    AudioObjectPropertyScope Scope = kAudioObjectPropertyScopeOutput;
    AudioObjectPropertyElement Element = kAudioObjectPropertyElementMain;
    SInt32 MinRawValue = 0;
    SInt32 MaxRawValue = 96;
    Float32 MinDecibelValue = -96.0f;
    Float32 MaxDecibelValue = 0.0f;
    // Starts at the maximum: 0 dB, scalar 1.0.
    SInt32 InitialRawValue = 96;
};

// Values may be read and changed from any thread; ApplyProcessing is real-time
// safe and sees a change at the latest in the next cycle.
class VolumeControl : public Object {
public:
    VolumeControl(std::shared_ptr<const Context> context, const VolumeControlParameters& parameters = {});

    AudioObjectPropertyScope GetScope() const { return parameters_.Scope; }
    AudioObjectPropertyElement GetElement() const { return parameters_.Element; }

    SInt32 GetRawValue() const;
    SInt32 GetMinRawValue() const { return parameters_.MinRawValue; }
    SInt32 GetMaxRawValue() const { return parameters_.MaxRawValue; }
    Float32 GetDecibelValue() const;
    AudioValueRange GetDecibelRange() const;
    Float32 GetScalarValue() const;

    // Out-of-range values are clamped; values between steps go to the nearest step.
    void SetRawValue(SInt32 value);
    void SetDecibelValue(Float32 value);
    void SetScalarValue(Float32 value);

    Float32 ConvertScalarToDecibels(Float32 scalar) const;
    Float32 ConvertDecibelsToScalar(Float32 decibels) const;

    // Multiplies every sample by the scalar value and clamps it to [-1, 1].
    void ApplyProcessing(Float32* samples, UInt32 frameCount, UInt32 channelCount) const;

protected:
    bool GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                          PropertyValue& value) const override;
    bool IsPropertyWritable(const AudioObjectPropertyAddress& address) const override;
    OSStatus SetPropertyValue(const AudioObjectPropertyAddress& address, UInt32 dataSize,
                              const void* data) override;

private:
    Float32 DecibelsOfRaw(SInt32 raw) const;
    SInt32 RawOfDecibels(Float32 decibels) const;
    void Store(SInt32 raw);

    const VolumeControlParameters parameters_;
    // Relaxed: a value seen one cycle late is harmless, and raw and scalar
    // are only ever read as a pair by the non-real-time property paths, which
    // recompute the scalar from the raw value.
    std::atomic<SInt32> raw_;
    std::atomic<Float32> scalar_;
};

} // namespace aspl
