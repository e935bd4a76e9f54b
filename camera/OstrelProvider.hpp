// The provider source of the camera extension: owns the camera, has the
// framework's provider object made and the camera's device registered with
// it, answers the provider property queries and passes client
// disconnections on to the camera. A skin's provider source forwards the
// framework's calls here.
//
// Threads: the framework calls every operation on threads of its own
// choosing (the provider has no client queue). They read constants or hand
// their work to the camera's queue.
#pragma once

#include "CameraFramework.hpp"
#include "OstrelCamera.hpp"

#include <memory>

namespace ostrel::camera {

class OstrelProvider final {
public:
    // Takes the camera (its device and streams made and registered), then
    // has `framework` make the provider object and register the device.
    // Ends the process with a fatal error when the provider refuses it.
    OstrelProvider(std::shared_ptr<OstrelCamera> camera, CameraProviderPort& framework);
    OstrelProvider(const OstrelProvider&) = delete;
    OstrelProvider& operator=(const OstrelProvider&) = delete;

    const std::shared_ptr<OstrelCamera>& camera() const { return camera_; }

    CameraPropertySet availableProperties() const;
    ProviderPropertyValues providerProperties(const CameraPropertySet& properties) const;
    bool setProviderProperties();
    bool connectClient(const CameraClient& client);
    void disconnectClient(const std::shared_ptr<CameraClient>& client);

private:
    const std::shared_ptr<OstrelCamera> camera_;
};

} // namespace ostrel::camera
