// The framework's provider object: the devices an extension offers, published
// again whenever they change.
#include "ClientsAndStreams.hpp"

#include <OstrelPlatform/Faults.hpp>

#include <algorithm>

using namespace ostrel::platform;

// Retains the client queue for the provider's lifetime, if one was given; the source is only
// referenced weakly.
CMIOExtensionProvider::CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                                             dispatch_queue_t clientQueue)
    : source_(std::move(source)), clientQueue_(clientQueue) {
    if (clientQueue_ != nullptr)
        dispatch_retain(clientQueue_);
}

CMIOExtensionProvider::~CMIOExtensionProvider() {
    if (clientQueue_ != nullptr)
        dispatch_release(clientQueue_);
}

// Device IDs stay unique within the provider. Success means the device is in the list, not that
// the machine's service took it: the outcome of the announcement is not returned.
bool CMIOExtensionProvider::addDevice(const std::shared_ptr<CMIOExtensionDevice>& device,
                                      std::shared_ptr<NSError>* error) {
    if (const std::int32_t status = injectedStatus("-[CMIOExtensionProvider addDevice:error:]")) {
        reportError(error, status);
        return false;
    }
    if (!device) {
        reportError(error, paramErr, "No device to add");
        return false;
    }
    {
        // Covers both the search and the append, so concurrent calls cannot add one ID twice, and
        // is released before the announcement, which may read devices() on this thread.
        std::lock_guard lock(mutex_);
        const bool taken = std::any_of(devices_.begin(), devices_.end(), [&](const auto& existing) {
            return existing == device || existing->deviceID() == device->deviceID();
        });
        if (taken) {
            reportError(error, paramErr,
                        "The provider already has a device with ID " + device->deviceID().UUIDString());
            return false;
        }
        devices_.push_back(device);
    }
    providerDevicesChanged(*this);
    return true;
}

// Only the very object that was added can be removed. Unlike addDevice, it has no injected fault
// to check.
bool CMIOExtensionProvider::removeDevice(const std::shared_ptr<CMIOExtensionDevice>& device,
                                         std::shared_ptr<NSError>* error) {
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(devices_.begin(), devices_.end(), device);
        if (!device || found == devices_.end()) {
            reportError(error, paramErr, "The device is not one of the provider's");
            return false;
        }
        devices_.erase(found);
    }
    // Reached only when a device was really erased, so a failed removal publishes nothing.
    providerDevicesChanged(*this);
    return true;
}

// Returns a copy holding shared references, so a device removed later stays alive for a caller
// still using the list.
std::vector<std::shared_ptr<CMIOExtensionDevice>> CMIOExtensionProvider::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}
