// Linux twin of an Objective-C API (see CMIOExtension.hpp).
// Devices of the camera-extension framework: the device source protocol that
// an extension implements and the framework's device object.
//
// Threads: the framework calls a device source on threads of its own
// choosing; the device object's methods may be called from any thread.
#pragma once

#include <CoreMediaIO/CMIOExtensionProperties.hpp>
#include <CoreMediaIO/CMIOExtensionStream.hpp>
#include <Foundation/NSError.hpp>
#include <Foundation/NSUUID.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CMIOExtensionDeviceSource {
public:
    virtual ~CMIOExtensionDeviceSource() = default;
    virtual CMIOExtensionPropertySet availableProperties() = 0;
    // Null with *error set on failure.
    virtual std::shared_ptr<CMIOExtensionDeviceProperties>
    devicePropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                  std::shared_ptr<NSError>* error) = 0;
    virtual bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>& deviceProperties,
                                     std::shared_ptr<NSError>* error) = 0;
};

class CMIOExtensionDevice {
public:
    // Holds its source weakly: the source owns the device.
    CMIOExtensionDevice(std::string localizedName, NSUUID deviceID, std::optional<std::string> legacyDeviceID,
                        std::weak_ptr<CMIOExtensionDeviceSource> source);
    CMIOExtensionDevice(const CMIOExtensionDevice&) = delete;
    CMIOExtensionDevice& operator=(const CMIOExtensionDevice&) = delete;

    const std::string& localizedName() const { return localizedName_; }
    const NSUUID& deviceID() const { return deviceID_; }
    const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
    std::shared_ptr<CMIOExtensionDeviceSource> source() const { return source_.lock(); }

    // Publishes the stream with the device, after those added before it.
    // Refused for a stream already added or another with the same streamID.
    bool addStream(const std::shared_ptr<CMIOExtensionStream>& stream, std::shared_ptr<NSError>* error);
    // In the order they were added.
    std::vector<std::shared_ptr<CMIOExtensionStream>> streams() const;

private:
    std::string localizedName_;
    NSUUID deviceID_;
    std::optional<std::string> legacyDeviceID_;
    std::weak_ptr<CMIOExtensionDeviceSource> source_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CMIOExtensionStream>> streams_;
};
