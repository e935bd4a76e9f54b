/*
 * Acts as the root object of the plug-in: it holds the device list and answers the host's
 * questions about it, including the lookup from a device UID to an object ID. The mutex guards the
 * list, which can grow while the host is reading it. Accessors return copies or shared pointers,
 * so callers work on the results without the lock.
 */
#include <aspl/Plugin.hpp>

#include "PropertyValue.hpp"

namespace aspl {

// Asks for the fixed ID kAudioObjectPlugInObject, the one by which the host addresses a plug-in.
Plugin::Plugin(std::shared_ptr<const Context> context, const PluginParameters& parameters)
    : Object(std::move(context), kAudioPlugInClassID, kAudioObjectClassID, kAudioObjectPlugInObject),
      parameters_(parameters) {}

void Plugin::AddDevice(std::shared_ptr<Device> device) {
    // The owner is set before the device enters the list, so whoever finds it there already sees
    // its owner.
    device->SetOwner(GetID());
    {
        std::lock_guard lock(mutex_);
        devices_.push_back(std::move(device));
    }
    // Sent after the lock is released, because a host that reacts by reading the list needs the
    // same mutex. Both properties are named since both are answered from devices_.
    NotifyPropertiesChanged(
        {{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
         {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal,
          kAudioObjectPropertyElementMain}});
}

UInt32 Plugin::GetDeviceCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<UInt32>(devices_.size());
}

std::shared_ptr<Device> Plugin::GetDeviceByIndex(UInt32 index) const {
    std::lock_guard lock(mutex_);
    // An index at or past the end gives null, which covers a count that was read earlier and no
    // longer fits.
    return index < devices_.size() ? devices_[index] : nullptr;
}

std::vector<AudioObjectID> Plugin::GetOwnedObjectIDs(AudioObjectPropertyScope) const {
    std::lock_guard lock(mutex_);
    std::vector<AudioObjectID> ids;
    for (const auto& device : devices_)
        ids.push_back(device->GetID());
    return ids;
}

bool Plugin::GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                              PropertyValue& value) const {
    switch (address.mSelector) {
    case kAudioObjectPropertyManufacturer:
        value.SetString(parameters_.Manufacturer);
        return true;
    case kAudioPlugInPropertyDeviceList:
        value.SetArray(GetOwnedObjectIDs(kAudioObjectPropertyScopeGlobal));
        return true;
    case kAudioPlugInPropertyTranslateUIDToDevice: {
        // The UID is the qualifier; an unknown one answers the unknown object.
        AudioObjectID found = kAudioObjectUnknown;
        std::string uid;
        const OSStatus status = QualifierText(request, uid);
        if (status == kAudioHardwareNoError) {
            std::lock_guard lock(mutex_);
            // The loop has no early exit, so if two devices share a UID the one added last is
            // returned.
            for (const auto& device : devices_) {
                if (device->GetDeviceUID() == uid)
                    found = device->GetID();
            }
        }
        value.Set<AudioObjectID>(found);
        // Only a read needs the qualifier; the size query and HasProperty do not.
        value.Refuse(status);
        return true;
    }
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyClockDeviceList:
        value.SetArray(std::vector<AudioObjectID>{});
        return true;
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToClockDevice:
        value.Set<AudioObjectID>(kAudioObjectUnknown);
        return true;
    case kAudioPlugInPropertyResourceBundle:
        value.SetString(parameters_.ResourceBundlePath);
        return true;
    default:
        return Object::GetPropertyValue(address, request, value);
    }
}

} // namespace aspl
