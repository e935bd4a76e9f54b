// `pending`: the module's owning reference to the delegate of the one
// outstanding request, with the lock that guards it. It is both the guard
// against a second request and what keeps the delegate alive while the
// request runs.
//
// Threads: any. JavaScript threads (Node's main thread and its workers) claim
// it; the main queue releases it at a finishing event, and a threadsafe
// function's finalizer when the request's JavaScript environment ends first.
// Callers that hold a delegate's lock may call release (the lock order is
// delegate, then pending).
#pragma once

#include <memory>
#include <mutex>

namespace ostrel::activation {

class OstrelActivation;

class PendingRequest {
public:
    bool occupied() const;
    // Makes `delegate` the outstanding request; false if one already is.
    bool claim(std::shared_ptr<OstrelActivation> delegate);
    // Gives up the reference to `delegate` only if it is still the outstanding
    // request, so that a late release cannot end a newer one. The caller
    // drops what it returns after its own locks.
    std::shared_ptr<OstrelActivation> release(const OstrelActivation* delegate);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<OstrelActivation> delegate_;
};

// The module's one instance; it lives as long as the process, since a
// finishing event may still run on the main queue while Node exits.
PendingRequest& pending();

} // namespace ostrel::activation
