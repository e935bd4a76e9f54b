// The framework's provider, device and stream format objects.
#include "Internal.hpp"

#include <OstrelPlatform/Faults.hpp>

#include <algorithm>

using namespace ostrel::platform;

// Takes its own reference to the format description, so the caller may release theirs once the
// object exists. CFRetain must not be given null, hence the check; a null description is stored as
// it is.
CMIOExtensionStreamFormat::CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription,
                                                     CMTime maxFrameDuration, CMTime minFrameDuration,
                                                     std::optional<std::vector<CMTime>> validFrameDurations)
    : formatDescription_(formatDescription), maxFrameDuration_(maxFrameDuration),
      minFrameDuration_(minFrameDuration), validFrameDurations_(std::move(validFrameDurations)) {
    if (formatDescription_ != nullptr)
        CFRetain(formatDescription_);
}

// Balances the constructor's retain under the same null check.
CMIOExtensionStreamFormat::~CMIOExtensionStreamFormat() {
    if (formatDescription_ != nullptr)
        CFRelease(formatDescription_);
}

CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName, NSUUID deviceID,
                                         std::optional<std::string> legacyDeviceID,
                                         std::weak_ptr<CMIOExtensionDeviceSource> source)
    : localizedName_(std::move(localizedName)), deviceID_(deviceID),
      legacyDeviceID_(std::move(legacyDeviceID)), source_(std::move(source)) {}

// Checks run in a fixed order: injected fault, null stream, then duplicate. The first that fails
// fills the error and returns false, and the list changes only after all have passed.
bool CMIOExtensionDevice::addStream(const std::shared_ptr<CMIOExtensionStream>& stream,
                                    std::shared_ptr<NSError>* error) {
    if (const std::int32_t status = injectedStatus("-[CMIOExtensionDevice addStream:error:]")) {
        reportError(error, status);
        return false;
    }
    if (!stream) {
        reportError(error, paramErr, "No stream to add");
        return false;
    }
    std::lock_guard lock(mutex_);
    // Two different objects with equal stream IDs count as duplicates, because the comparison goes
    // by ID as well as by pointer.
    const bool taken = std::any_of(streams_.begin(), streams_.end(), [&](const auto& existing) {
        return existing == stream || existing->streamID() == stream->streamID();
    });
    if (taken) {
        reportError(error, paramErr,
                    "The device already has a stream with ID " + stream->streamID().UUIDString());
        return false;
    }
    streams_.push_back(stream);
    return true;
}

// The copy shares the stream objects but not the list, so adding a stream later does not disturb a
// caller's loop.
std::vector<std::shared_ptr<CMIOExtensionStream>> CMIOExtensionDevice::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

// The source is held weakly and can end before the provider, so users of source() have to check
// for null. The queue is retained when there is one, and the destructor gives that reference back.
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

// Adds a device whose ID is new to this provider and then announces the change. A refused device
// returns early, so nothing is announced for it.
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
        // This inner scope ends before the announcement on purpose. For the served provider in a
        // machine, providerDevicesChanged leads to machinePublication, which calls devices() and
        // takes mutex_ again on this same thread; still holding it there would deadlock.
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

// Finds the device by pointer, not by ID: another object with an equal device ID is reported as
// not belonging to the provider.
bool CMIOExtensionProvider::removeDevice(const std::shared_ptr<CMIOExtensionDevice>& device,
                                         std::shared_ptr<NSError>* error) {
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(devices_.begin(), devices_.end(), device);
        // Null and unknown devices share one refusal, and the return keeps erase from being called
        // with the end iterator.
        if (!device || found == devices_.end()) {
            reportError(error, paramErr, "The device is not one of the provider's");
            return false;
        }
        devices_.erase(found);
    }
    // Sent after the erase and outside the lock, so the publication reads the list without the
    // removed device.
    providerDevicesChanged(*this);
    return true;
}

// A snapshot taken under the lock; the publishing code walks it while other threads may add or
// remove devices.
std::vector<std::shared_ptr<CMIOExtensionDevice>> CMIOExtensionProvider::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}
