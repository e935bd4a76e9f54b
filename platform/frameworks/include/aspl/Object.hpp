// The base of every audio object a plug-in publishes (plug-in object, device,
// stream, control): its ID, class, owner and the property protocol through
// which the audio server reads and changes it.
#pragma once

#include <aspl/Context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace aspl {

// The value of one property as an object answers it; defined by the kit.
class PropertyValue;

// What accompanies a property request besides its address: the qualifier and,
// for properties that translate a value in place, the caller's input.
struct PropertyRequest {
    UInt32 QualifierSize = 0;
    const void* Qualifier = nullptr;
    UInt32 InputSize = 0;
    const void* Input = nullptr;
};

// Property calls may come from any non-real-time thread, concurrently.
class Object : public std::enable_shared_from_this<Object> {
public:
    Object(std::shared_ptr<const Context> context, AudioClassID classID, AudioClassID baseClassID,
           AudioObjectID wantedID = kAudioObjectUnknown);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    AudioObjectID GetID() const { return id_; }
    AudioClassID GetClass() const { return class_; }
    AudioClassID GetBaseClass() const { return baseClass_; }
    bool IsInstance(AudioClassID classID) const;
    AudioObjectID GetOwnerID() const;
    // Set by the object that takes ownership (plug-in for devices, device for
    // streams and controls).
    void SetOwner(AudioObjectID ownerID);
    const std::shared_ptr<const Context>& GetContext() const { return context_; }

    // Objects this one owns, in scope order; all of them for the global scope.
    virtual std::vector<AudioObjectID> GetOwnedObjectIDs(AudioObjectPropertyScope scope) const;

    // The AudioServerPlugIn property protocol.
    bool HasProperty(pid_t clientPID, const AudioObjectPropertyAddress& address) const;
    OSStatus IsPropertySettable(pid_t clientPID, const AudioObjectPropertyAddress& address,
                                Boolean* outIsSettable) const;
    OSStatus GetPropertyDataSize(pid_t clientPID, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierDataSize, const void* qualifierData,
                                 UInt32* outDataSize) const;
    OSStatus GetPropertyData(pid_t clientPID, const AudioObjectPropertyAddress& address,
                             UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                             UInt32* outDataSize, void* outData) const;
    OSStatus SetPropertyData(pid_t clientPID, const AudioObjectPropertyAddress& address,
                             UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                             const void* inData);

protected:
    // Fills `value` and returns true when the object has the property.
    // Subclasses answer their own properties and defer to the base for the rest.
    virtual bool GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                                  PropertyValue& value) const;
    virtual bool IsPropertyWritable(const AudioObjectPropertyAddress& address) const;
    // Called only for writable properties.
    virtual OSStatus SetPropertyValue(const AudioObjectPropertyAddress& address, UInt32 dataSize,
                                      const void* data);

    // Tells the audio server, when one is attached, that these properties of
    // this object changed. Not real-time safe.
    void NotifyPropertiesChanged(const std::vector<AudioObjectPropertyAddress>& addresses) const;

private:
    const std::shared_ptr<const Context> context_;
    const AudioClassID class_;
    const AudioClassID baseClass_;
    const AudioObjectID id_;
    std::atomic<AudioObjectID> owner_{kAudioObjectUnknown};
};

} // namespace aspl
