// The addon's skin over the stand-in's C++ twin of the SystemExtensions
// framework: the request's delegate, which forwards each of the system's
// events to the request's OstrelActivation, and the submission of the
// request. The twin of `macos/OstrelActivationDelegate.mm`; no logic beyond
// forwarding, nil checks and type conversion.
#include "OstrelActivation.hpp"
#include "SystemExtensionRequest.hpp"

#include <SystemExtensions/SystemExtensions.hpp>

#include <memory>
#include <string>
#include <utility>

namespace ostrel::activation {
namespace {

// Called on the request's queue. Holds the request's OstrelActivation
// weakly: that object keeps this delegate, not the other way round, so an
// event after the request has ended reaches nothing.
class OstrelActivationDelegate final : public OSSystemExtensionRequestDelegate {
public:
    explicit OstrelActivationDelegate(std::weak_ptr<OstrelActivation> activation)
        : activation_(std::move(activation)) {}

    OSSystemExtensionReplacementAction requestActionForReplacingExtensionWithExtension(
        const std::shared_ptr<OSSystemExtensionRequest>&, const std::shared_ptr<OSSystemExtensionProperties>&,
        const std::shared_ptr<OSSystemExtensionProperties>&) override {
        const auto activation = activation_.lock();
        return activation && activation->requestActionForReplacingExtension()
                   ? OSSystemExtensionReplacementActionReplace
                   : OSSystemExtensionReplacementActionCancel;
    }
    void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>&) override {
        if (const auto activation = activation_.lock())
            activation->requestNeedsUserApproval();
    }
    void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>&,
                                    OSSystemExtensionRequestResult result) override {
        if (const auto activation = activation_.lock())
            activation->requestDidFinishWithResult(result == OSSystemExtensionRequestCompleted);
    }
    void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>&,
                                 const std::shared_ptr<NSError>& error) override {
        if (const auto activation = activation_.lock())
            activation->requestDidFailWithError(error ? error->localizedDescription() : std::string());
    }

private:
    const std::weak_ptr<OstrelActivation> activation_;
};

} // namespace

void submitSystemExtensionRequest(const std::shared_ptr<OstrelActivation>& request, bool activation,
                                  const char* identifier, dispatch_queue_t queue) {
    auto systemRequest = activation
                             ? OSSystemExtensionRequest::activationRequestForExtension(identifier, queue)
                             : OSSystemExtensionRequest::deactivationRequestForExtension(identifier, queue);
    auto delegate = std::make_shared<OstrelActivationDelegate>(request);
    systemRequest->setDelegate(delegate);
    request->keepDelegate(std::move(delegate));
    OSSystemExtensionManager::sharedManager()->submitRequest(systemRequest);
}

} // namespace ostrel::activation
