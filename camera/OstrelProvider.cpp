#include "OstrelProvider.hpp"

#include "CameraConstants.hpp"

#include <utility>

namespace ostrel::camera {

// The camera, its device and streams exist before the provider object does.
OstrelProvider::OstrelProvider(std::shared_ptr<OstrelCamera> camera, CameraProviderPort& framework)
    : camera_(std::move(camera)) {
    // Without a client queue the framework calls the sources on threads of its own.
    framework.makeProvider();
    if (const std::optional<std::string> error = framework.addDevice())
        fatalError("Ostrel camera registration failed: " + *error);
}

CameraPropertySet OstrelProvider::availableProperties() const {
    return {CameraProperty::providerManufacturer};
}

// The manufacturer, whatever was asked for.
ProviderPropertyValues OstrelProvider::providerProperties(const CameraPropertySet&) const {
    return {providerManufacturer};
}

bool OstrelProvider::setProviderProperties() {
    return true;
}

// Admission is decided per stream, when a client starts one.
bool OstrelProvider::connectClient(const CameraClient&) {
    return true;
}

void OstrelProvider::disconnectClient(const std::shared_ptr<CameraClient>& client) {
    camera_->disconnected(client);
}

} // namespace ostrel::camera
