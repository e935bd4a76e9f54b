#include "OstrelProvider.hpp"

#include "CameraConstants.hpp"

#include <Foundation/FatalError.hpp>

namespace ostrel::camera {

std::shared_ptr<OstrelProvider> OstrelProvider::create() {
    auto source = std::make_shared<OstrelProvider>(ConstructionKey{});
    // Without a client queue the framework calls the sources on threads of its own.
    source->provider_ = std::make_shared<CMIOExtensionProvider>(source->weak_from_this(), nullptr);
    std::shared_ptr<NSError> error;
    if (!source->provider_->addDevice(source->camera_->device(), &error))
        fatalError("Ostrel camera registration failed: " + (error ? error->localizedDescription() : ""));
    return source;
}

// The camera, its device and streams exist before the provider object does.
OstrelProvider::OstrelProvider(ConstructionKey) : camera_(OstrelCamera::create()) {}

CMIOExtensionPropertySet OstrelProvider::availableProperties() {
    return {CMIOExtensionPropertyProviderManufacturer};
}

std::shared_ptr<CMIOExtensionProviderProperties>
OstrelProvider::providerPropertiesForProperties(const CMIOExtensionPropertySet&, std::shared_ptr<NSError>*) {
    auto answer = std::make_shared<CMIOExtensionProviderProperties>(CMIOExtensionPropertyDictionary{});
    answer->setManufacturer(providerManufacturer);
    return answer;
}

bool OstrelProvider::setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>&,
                                           std::shared_ptr<NSError>*) {
    return true;
}

// Admission is decided per stream, when a client starts one.
bool OstrelProvider::connectClient(const std::shared_ptr<CMIOExtensionClient>&, std::shared_ptr<NSError>*) {
    return true;
}

void OstrelProvider::disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) {
    camera_->disconnected(client);
}

} // namespace ostrel::camera
