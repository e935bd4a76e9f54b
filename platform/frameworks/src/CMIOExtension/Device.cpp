// The framework's device object: the streams an extension's device offers.
#include "ClientsAndStreams.hpp"

#include <OstrelPlatform/Faults.hpp>

#include <algorithm>

using namespace ostrel::platform;

// The device holds its source weakly, so it does not keep the extension's source object alive.
CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName, NSUUID deviceID,
                                         std::optional<std::string> legacyDeviceID,
                                         std::weak_ptr<CMIOExtensionDeviceSource> source)
    : localizedName_(std::move(localizedName)), deviceID_(deviceID),
      legacyDeviceID_(std::move(legacyDeviceID)), source_(std::move(source)) {}

// A stream ID names at most one stream of a device: adding the same object twice, or another
// object with an equal ID, is refused. Each refusal returns false and leaves the list as it was.
bool CMIOExtensionDevice::addStream(const std::shared_ptr<CMIOExtensionStream>& stream,
                                    std::shared_ptr<NSError>* error) {
    // An injected status of zero means no fault; any other ends the call before the stream is even
    // looked at.
    if (const std::int32_t status = injectedStatus("-[CMIOExtensionDevice addStream:error:]")) {
        reportError(error, status);
        return false;
    }
    if (!stream) {
        reportError(error, paramErr, "No stream to add");
        return false;
    }
    // One lock spans the search and the append, so two threads adding the same ID cannot both
    // pass.
    std::lock_guard lock(mutex_);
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

// Hands out a copy, so a caller can iterate without the lock; later additions do not show in it.
std::vector<std::shared_ptr<CMIOExtensionStream>> CMIOExtensionDevice::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}
