// The Linux twin of the SystemExtensions framework, an Objective-C API on the
// Mac: C++ classes that keep the platform's class, protocol and selector
// names, for the stand-in and the addon's Linux skin (the Mac skin uses the
// framework itself): activation and deactivation requests
// for an extension of the application's bundle, the request delegate and
// the shared manager that carries requests out. Object references are
// std::shared_ptr; the request's delegate is weak, as on the platform, so
// whoever submits a request keeps its delegate alive.
//
// Threads: the factories, setDelegate and submitRequest may be called from
// any thread. The manager calls the delegate on the request's queue only.
#pragma once

#include <Foundation/NSError.hpp>
#include <dispatch/dispatch.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::platform {
struct SystemExtensionRequestAccess;
}

inline const std::string OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

enum OSSystemExtensionErrorCode : long {
    OSSystemExtensionErrorUnknown = 1,
    OSSystemExtensionErrorMissingEntitlement = 2,
    OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
    OSSystemExtensionErrorExtensionNotFound = 4,
    OSSystemExtensionErrorExtensionMissingIdentifier = 5,
    OSSystemExtensionErrorDuplicateExtensionIdentifer = 6,
    OSSystemExtensionErrorUnknownExtensionCategory = 7,
    OSSystemExtensionErrorCodeSignatureInvalid = 8,
    OSSystemExtensionErrorValidationFailed = 9,
    OSSystemExtensionErrorForbiddenBySystemPolicy = 10,
    OSSystemExtensionErrorRequestCanceled = 11,
    OSSystemExtensionErrorRequestSuperseded = 12,
    OSSystemExtensionErrorAuthorizationRequired = 13,
};

enum OSSystemExtensionRequestResult : long {
    OSSystemExtensionRequestCompleted = 0,
    OSSystemExtensionRequestWillCompleteAfterReboot = 1,
};

enum OSSystemExtensionReplacementAction : long {
    OSSystemExtensionReplacementActionCancel = 0,
    OSSystemExtensionReplacementActionReplace = 1,
};

// What the system knows of one version of an extension.
class OSSystemExtensionProperties {
public:
    OSSystemExtensionProperties(std::string bundleIdentifier, std::string bundleVersion,
                                std::string bundleShortVersion)
        : bundleIdentifier_(std::move(bundleIdentifier)), bundleVersion_(std::move(bundleVersion)),
          bundleShortVersion_(std::move(bundleShortVersion)) {}
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const std::string& bundleVersion() const { return bundleVersion_; }
    const std::string& bundleShortVersion() const { return bundleShortVersion_; }

private:
    std::string bundleIdentifier_;
    std::string bundleVersion_;
    std::string bundleShortVersion_;
};

class OSSystemExtensionRequest;

// The OSSystemExtensionRequestDelegate protocol; every method is called on
// the request's queue.
class OSSystemExtensionRequestDelegate {
public:
    virtual ~OSSystemExtensionRequestDelegate() = default;

    // request:actionForReplacingExtension:withExtension:
    virtual OSSystemExtensionReplacementAction requestActionForReplacingExtensionWithExtension(
        const std::shared_ptr<OSSystemExtensionRequest>& request,
        const std::shared_ptr<OSSystemExtensionProperties>& existing,
        const std::shared_ptr<OSSystemExtensionProperties>& extension) = 0;
    // requestNeedsUserApproval:
    virtual void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>& request) = 0;
    // request:didFinishWithResult:
    virtual void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                            OSSystemExtensionRequestResult result) = 0;
    // request:didFailWithError:
    virtual void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                         const std::shared_ptr<NSError>& error) = 0;
    // request:foundProperties: (optional; called for properties requests,
    // which this stand-in does not offer)
    virtual void requestFoundProperties(const std::shared_ptr<OSSystemExtensionRequest>&,
                                        const std::vector<std::shared_ptr<OSSystemExtensionProperties>>&) {}
};

class OSSystemExtensionRequest : public std::enable_shared_from_this<OSSystemExtensionRequest> {
public:
    // activationRequestForExtension:queue: and
    // deactivationRequestForExtension:queue:. The queue (retained) is where
    // the delegate is called.
    static std::shared_ptr<OSSystemExtensionRequest>
    activationRequestForExtension(const std::string& identifier, dispatch_queue_t queue);
    static std::shared_ptr<OSSystemExtensionRequest>
    deactivationRequestForExtension(const std::string& identifier, dispatch_queue_t queue);
    ~OSSystemExtensionRequest();
    OSSystemExtensionRequest(const OSSystemExtensionRequest&) = delete;
    OSSystemExtensionRequest& operator=(const OSSystemExtensionRequest&) = delete;

    const std::string& identifier() const { return identifier_; }

    // Kept as a weak reference.
    void setDelegate(const std::shared_ptr<OSSystemExtensionRequestDelegate>& delegate);
    std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const;

private:
    // The manager's view of the request, which the platform's class keeps to itself.
    friend struct ostrel::platform::SystemExtensionRequestAccess;
    OSSystemExtensionRequest(std::string identifier, bool activation, dispatch_queue_t queue);

    const std::string identifier_;
    const bool activation_;
    dispatch_queue_t queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

class OSSystemExtensionManager {
public:
    static std::shared_ptr<OSSystemExtensionManager> sharedManager();
    // Carries the request out; the manager keeps it until it has finished.
    void submitRequest(const std::shared_ptr<OSSystemExtensionRequest>& request);
};
