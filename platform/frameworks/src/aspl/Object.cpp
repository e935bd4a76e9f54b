/*
 * Implements the property protocol shared by the audio objects: existence, settable, size, read
 * and write requests arrive here and are routed to a few overridable hooks. The four queries all
 * go through GetPropertyValue, which builds the complete answer in a PropertyValue, so existence,
 * size and data cannot disagree about which selectors are known. Writes pass an existence check
 * and a writability check before SetPropertyValue sees them. An object is registered with the
 * context's dispatcher from construction to destruction, and its ID comes from that registration.
 */
#include <aspl/Object.hpp>

#include "PropertyValue.hpp"

#include <OstrelPlatform/StatusText.hpp>

#include <algorithm>
#include <string>

namespace aspl {

// A null context is replaced by a default-built one, so the other methods use context_ unchecked.
// The ID initializer already calls through context_, so context_ must be declared before id_ in
// the class. The dispatcher is given a reference to this object, which therefore must stay at the
// same address until the destructor unregisters it.
Object::Object(std::shared_ptr<const Context> context, AudioClassID classID, AudioClassID baseClassID,
               AudioObjectID wantedID)
    : context_(context ? std::move(context) : std::make_shared<const Context>()), class_(classID),
      baseClass_(baseClassID), id_(context_->Dispatcher->RegisterObject(*this, wantedID)) {}

Object::~Object() {
    context_->Dispatcher->UnregisterObject(id_);
}

// Matches the object's own class, the base class given at construction, or the root object class,
// which fits every object.
bool Object::IsInstance(AudioClassID classID) const {
    return classID == class_ || classID == baseClass_ || classID == kAudioObjectClassID;
}

AudioObjectID Object::GetOwnerID() const {
    return owner_.load(std::memory_order_relaxed);
}

// Relaxed: the owner is set while the tree is built, before it is published.
void Object::SetOwner(AudioObjectID ownerID) {
    owner_.store(ownerID, std::memory_order_relaxed);
}

// The base object owns nothing; containers override this, and both the owned-objects property and
// its class filter work from the result.
std::vector<AudioObjectID> Object::GetOwnedObjectIDs(AudioObjectPropertyScope) const {
    return {};
}

// Builds the value and throws it away. The empty request carries no qualifier and no input, so
// GetPropertyValue must return true for a known selector even when those are missing.
bool Object::HasProperty(pid_t, const AudioObjectPropertyAddress& address) const {
    PropertyValue value;
    return GetPropertyValue(address, PropertyRequest{}, value);
}

OSStatus Object::IsPropertySettable(pid_t, const AudioObjectPropertyAddress& address,
                                    Boolean* outIsSettable) const {
    if (outIsSettable == nullptr)
        return kAudioHardwareIllegalOperationError;
    PropertyValue value;
    if (!GetPropertyValue(address, PropertyRequest{}, value))
        return kAudioHardwareUnknownPropertyError;
    *outIsSettable = IsPropertyWritable(address);
    return kAudioHardwareNoError;
}

// Runs the same code as a read with the same qualifier, so a filtered list reports its filtered
// size. No input buffer exists in a size query, so Input is null here.
OSStatus Object::GetPropertyDataSize(pid_t, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierDataSize, const void* qualifierData,
                                     UInt32* outDataSize) const {
    if (outDataSize == nullptr)
        return kAudioHardwareIllegalOperationError;
    PropertyValue value;
    if (!GetPropertyValue(address, PropertyRequest{qualifierDataSize, qualifierData, 0, nullptr}, value))
        return kAudioHardwareUnknownPropertyError;
    *outDataSize = value.Size();
    return kAudioHardwareNoError;
}

OSStatus Object::GetPropertyData(pid_t, const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                 const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize,
                                 void* outData) const {
    PropertyValue value;
    // The caller's output buffer is also passed as input, because some properties convert the
    // value already in it. The answer is built completely in `value` before CopyTo overwrites that
    // buffer.
    if (!GetPropertyValue(address, PropertyRequest{qualifierDataSize, qualifierData, inDataSize, outData},
                          value)) {
        context_->Tracer->Message("object " + std::to_string(id_) + ": unknown property '" +
                                  ostrel::platform::fourCharacterText(address.mSelector) + "'");
        return kAudioHardwareUnknownPropertyError;
    }
    return value.CopyTo(inDataSize, outDataSize, outData);
}

OSStatus Object::SetPropertyData(pid_t clientPID, const AudioObjectPropertyAddress& address, UInt32,
                                 const void*, UInt32 inDataSize, const void* inData) {
    // The order decides the error: an unknown selector answers unknown property, a known but
    // read-only one answers unsupported operation.
    if (!HasProperty(clientPID, address))
        return kAudioHardwareUnknownPropertyError;
    if (!IsPropertyWritable(address))
        return kAudioHardwareUnsupportedOperationError;
    // Overrides of SetPropertyValue can rely on the selector having passed IsPropertyWritable. The
    // trace line is written for failed writes too, with the status they returned.
    const OSStatus status = SetPropertyValue(address, inDataSize, inData);
    context_->Tracer->Message("object " + std::to_string(id_) + ": set '" +
                              ostrel::platform::fourCharacterText(address.mSelector) + "' -> " +
                              std::to_string(status));
    return status;
}

bool Object::GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                              PropertyValue& value) const {
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
        value.Set<AudioClassID>(baseClass_);
        return true;
    case kAudioObjectPropertyClass:
        value.Set<AudioClassID>(class_);
        return true;
    case kAudioObjectPropertyOwner:
        value.Set<AudioObjectID>(GetOwnerID());
        return true;
    case kAudioObjectPropertyOwnedObjects: {
        auto owned = GetOwnedObjectIDs(address.mScope);
        // The qualifier, when given, is a list of classes to keep.
        const auto classCount =
            request.Qualifier == nullptr ? 0 : request.QualifierSize / sizeof(AudioClassID);
        // The division keeps whole class IDs only: 8 bytes give two classes, 6 bytes give one.
        // With none, the list stays unfiltered.
        if (classCount > 0) {
            std::vector<AudioClassID> classes(classCount);
            std::memcpy(classes.data(), request.Qualifier, classCount * sizeof(AudioClassID));
            // An ID the dispatcher no longer resolves is dropped; the others stay if they match at
            // least one requested class.
            std::erase_if(owned, [&](AudioObjectID id) {
                auto object = context_->Dispatcher->FindObject(id);
                return object == nullptr || std::none_of(classes.begin(), classes.end(), [&](AudioClassID c) {
                           return object->IsInstance(c);
                       });
            });
        }
        value.SetArray(owned);
        return true;
    }
    default:
        return false;
    }
}

bool Object::IsPropertyWritable(const AudioObjectPropertyAddress&) const {
    return false;
}

OSStatus Object::SetPropertyValue(const AudioObjectPropertyAddress&, UInt32, const void*) {
    return kAudioHardwareUnsupportedOperationError;
}

void Object::NotifyPropertiesChanged(const std::vector<AudioObjectPropertyAddress>& addresses) const {
    // Read once, so the null check and the call use the same pointer. Without a host the
    // notification is dropped, not queued.
    AudioServerPlugInHostRef host = context_->Host;
    if (host == nullptr || addresses.empty())
        return;
    host->PropertiesChanged(host, id_, static_cast<UInt32>(addresses.size()), addresses.data());
}

} // namespace aspl
