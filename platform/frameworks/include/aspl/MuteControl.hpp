// A mute control of one scope of a device, attached to a stream: when on, the
// stream's buffers are filled with silence.
#pragma once

#include <aspl/Object.hpp>

namespace aspl {

struct MuteControlParameters {
    AudioObjectPropertyScope Scope = kAudioObjectPropertyScopeOutput;
    AudioObjectPropertyElement Element = kAudioObjectPropertyElementMain;
};

// Any thread; ApplyProcessing is real-time safe.
class MuteControl : public Object {
public:
    MuteControl(std::shared_ptr<const Context> context, const MuteControlParameters& parameters = {});

    AudioObjectPropertyScope GetScope() const { return parameters_.Scope; }
    AudioObjectPropertyElement GetElement() const { return parameters_.Element; }

    bool GetIsMuted() const;
    void SetIsMuted(bool muted);

    void ApplyProcessing(Float32* samples, UInt32 frameCount, UInt32 channelCount) const;

protected:
    bool GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                          PropertyValue& value) const override;
    bool IsPropertyWritable(const AudioObjectPropertyAddress& address) const override;
    OSStatus SetPropertyValue(const AudioObjectPropertyAddress& address, UInt32 dataSize,
                              const void* data) override;

private:
    const MuteControlParameters parameters_;
    // Relaxed: the flag stands alone; a cycle that sees it late is harmless.
    std::atomic<bool> muted_{false};
};

} // namespace aspl
