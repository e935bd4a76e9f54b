/*
 * Builds activation and deactivation requests, which differ only in the flag passed to the
 * constructor. The delegate is held weakly behind a mutex, so it can be set on one thread while
 * another is about to deliver an event.
 */
#include <SystemExtensions/SystemExtensions.hpp>

std::shared_ptr<OSSystemExtensionRequest>
OSSystemExtensionRequest::activationRequestForExtension(const std::string& identifier,
                                                        dispatch_queue_t queue) {
    return std::shared_ptr<OSSystemExtensionRequest>(new OSSystemExtensionRequest(identifier, true, queue));
}

std::shared_ptr<OSSystemExtensionRequest>
OSSystemExtensionRequest::deactivationRequestForExtension(const std::string& identifier,
                                                          dispatch_queue_t queue) {
    return std::shared_ptr<OSSystemExtensionRequest>(new OSSystemExtensionRequest(identifier, false, queue));
}

OSSystemExtensionRequest::OSSystemExtensionRequest(std::string identifier, bool activation,
                                                   dispatch_queue_t queue)
    : identifier_(std::move(identifier)), activation_(activation), queue_(queue) {
    // Paired with the release in the destructor: the queue outlives the caller's own reference to
    // it.
    dispatch_retain(queue_);
}

OSSystemExtensionRequest::~OSSystemExtensionRequest() {
    dispatch_release(queue_);
}

void OSSystemExtensionRequest::setDelegate(
    const std::shared_ptr<OSSystemExtensionRequestDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

std::shared_ptr<OSSystemExtensionRequestDelegate> OSSystemExtensionRequest::delegate() const {
    std::lock_guard lock(mutex_);
    // Null once the delegate's last owner is gone; otherwise the result keeps it alive during the
    // call.
    return delegate_.lock();
}
