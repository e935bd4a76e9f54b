/*
 * Tests and changes one slot under one lock, so of two racing claims just one succeeds.
 */
#include "PendingRequest.hpp"

#include <utility>

namespace ostrel::activation {

// The answer can be stale once the lock drops; claim decides.
bool PendingRequest::occupied() const {
    std::lock_guard lock(mutex_);
    return delegate_ != nullptr;
}

bool PendingRequest::claim(std::shared_ptr<OstrelActivation> delegate) {
    std::lock_guard lock(mutex_);
    if (delegate_ != nullptr)
        return false;
    delegate_ = std::move(delegate);
    return true;
}

std::shared_ptr<OstrelActivation> PendingRequest::release(const OstrelActivation* delegate) {
    std::lock_guard lock(mutex_);
    // A delegate that lost its claim stops here when finalized.
    if (delegate_.get() != delegate)
        return nullptr;
    return std::exchange(delegate_, nullptr);
}

PendingRequest& pending() {
    // Racing first calls still share one instance: a local static is initialised once.
    static auto* instance = new PendingRequest;
    return *instance;
}

} // namespace ostrel::activation
