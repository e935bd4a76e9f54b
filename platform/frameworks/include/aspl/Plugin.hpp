// The plug-in object (object ID 1): lists the plug-in's devices.
#pragma once

#include <aspl/Device.hpp>
#include <aspl/Object.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace aspl {

struct PluginParameters {
    std::string Manufacturer = "libASPL";
    // Path of the resource bundle relative to the plug-in bundle; empty for none.
    std::string ResourceBundlePath;
};

// Any non-real-time thread.
class Plugin : public Object {
public:
    Plugin(std::shared_ptr<const Context> context, const PluginParameters& parameters = {});

    const std::string& GetManufacturer() const { return parameters_.Manufacturer; }
    const std::string& GetResourceBundlePath() const { return parameters_.ResourceBundlePath; }

    // Publishes the device; an attached audio server is told the list changed.
    void AddDevice(std::shared_ptr<Device> device);
    UInt32 GetDeviceCount() const;
    std::shared_ptr<Device> GetDeviceByIndex(UInt32 index) const;

    std::vector<AudioObjectID> GetOwnedObjectIDs(AudioObjectPropertyScope scope) const override;

protected:
    bool GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                          PropertyValue& value) const override;

private:
    const PluginParameters parameters_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_;
};

} // namespace aspl
