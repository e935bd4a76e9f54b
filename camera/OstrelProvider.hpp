// The provider source of the camera extension: creates the camera and the
// framework's provider object, registers the camera's device with it,
// answers the provider property queries and passes client disconnections on
// to the camera.
//
// Threads: the framework calls every operation on threads of its own
// choosing (the provider has no client queue). They read constants or hand
// their work to the camera's queue.
#pragma once

#include "OstrelCamera.hpp"

#include <CoreMediaIO/CMIOExtension.hpp>

#include <memory>

namespace ostrel::camera {

class OstrelProvider final : public CMIOExtensionProviderSource,
                             public std::enable_shared_from_this<OstrelProvider> {
public:
    // Builds camera, device, streams and provider object, in that order, and
    // registers the device. Ends the process with a fatal error when the
    // provider refuses the device (or the camera cannot be built).
    static std::shared_ptr<OstrelProvider> create();
    OstrelProvider(const OstrelProvider&) = delete;
    OstrelProvider& operator=(const OstrelProvider&) = delete;

    const std::shared_ptr<CMIOExtensionProvider>& provider() const { return provider_; }
    const std::shared_ptr<OstrelCamera>& camera() const { return camera_; }

    CMIOExtensionPropertySet availableProperties() override;
    std::shared_ptr<CMIOExtensionProviderProperties>
    providerPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                    std::shared_ptr<NSError>* error) override;
    bool setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>& providerProperties,
                               std::shared_ptr<NSError>* error) override;
    bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                       std::shared_ptr<NSError>* error) override;
    void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) override;

private:
    struct ConstructionKey {};

public:
    explicit OstrelProvider(ConstructionKey);

private:
    std::shared_ptr<CMIOExtensionProvider> provider_;
    const std::shared_ptr<OstrelCamera> camera_;
};

} // namespace ostrel::camera
