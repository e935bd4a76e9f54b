// The addon's skin over the SystemExtensions framework on the Mac: the
// request's delegate, which forwards each of the system's events to the
// request's OstrelActivation, and the submission of the request. The twin
// of `linux/OstrelActivationDelegate.cpp`; no logic beyond forwarding, nil
// checks and type conversion.
#import <Foundation/Foundation.h>
#import <SystemExtensions/SystemExtensions.h>

#include "OstrelActivation.hpp"
#include "SystemExtensionRequest.hpp"

#include <memory>
#include <utility>

using ostrel::activation::OstrelActivation;

NS_ASSUME_NONNULL_BEGIN

// Called on the request's queue. Holds the request's OstrelActivation
// weakly: that object keeps this delegate, not the other way round, so an
// event after the request has ended reaches nothing.
API_AVAILABLE(macos(13.0))
@interface OstrelActivationDelegate : NSObject <OSSystemExtensionRequestDelegate>
- (instancetype)initWithActivation:(std::weak_ptr<OstrelActivation>)activation NS_DESIGNATED_INITIALIZER;
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@end

@implementation OstrelActivationDelegate {
    std::weak_ptr<OstrelActivation> _activation;
}

- (instancetype)initWithActivation:(std::weak_ptr<OstrelActivation>)activation {
    self = [super init];
    if (self != nil)
        _activation = std::move(activation);
    return self;
}

- (OSSystemExtensionReplacementAction)request:(OSSystemExtensionRequest*)request
                  actionForReplacingExtension:(OSSystemExtensionProperties*)existing
                                withExtension:(OSSystemExtensionProperties*)ext {
    const auto activation = _activation.lock();
    return activation && activation->requestActionForReplacingExtension()
               ? OSSystemExtensionReplacementActionReplace
               : OSSystemExtensionReplacementActionCancel;
}

- (void)requestNeedsUserApproval:(OSSystemExtensionRequest*)request {
    if (const auto activation = _activation.lock())
        activation->requestNeedsUserApproval();
}

- (void)request:(OSSystemExtensionRequest*)request
    didFinishWithResult:(OSSystemExtensionRequestResult)result {
    if (const auto activation = _activation.lock())
        activation->requestDidFinishWithResult(result == OSSystemExtensionRequestCompleted);
}

- (void)request:(OSSystemExtensionRequest*)request didFailWithError:(NSError*)error {
    const char* description = error.localizedDescription.UTF8String;
    if (const auto activation = _activation.lock())
        activation->requestDidFailWithError(description != nullptr ? description : "");
}

@end

namespace ostrel::activation {

void submitSystemExtensionRequest(const std::shared_ptr<OstrelActivation>& request, bool activation,
                                  const char* identifier, dispatch_queue_t queue) {
    // The identifier is a constant of ASCII letters and dots: always a string.
    NSString* extension = [NSString stringWithUTF8String:identifier];
    OSSystemExtensionRequest* systemRequest =
        activation ? [OSSystemExtensionRequest activationRequestForExtension:extension queue:queue]
                   : [OSSystemExtensionRequest deactivationRequestForExtension:extension queue:queue];
    OstrelActivationDelegate* delegate = [[OstrelActivationDelegate alloc] initWithActivation:request];
    systemRequest.delegate = delegate;
    // The request holds its delegate weakly; the activation keeps this
    // reference until the request ends, and hands it back then.
    request->keepDelegate(std::shared_ptr<void>((__bridge_retained void*)delegate,
                                                [](void* object) { (void)CFBridgingRelease(object); }));
    [OSSystemExtensionManager.sharedManager submitRequest:systemRequest];
}

} // namespace ostrel::activation

NS_ASSUME_NONNULL_END
