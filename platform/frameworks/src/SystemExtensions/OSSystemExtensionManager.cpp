// The simulated system-extension manager. In a process of a simulated
// machine (the OSTREL_PLATFORM_ROOT setting) the machine's service carries
// requests out. Otherwise each submitted request plays the events that the
// world gives for it (see SystemExtensionsWorld), one after the other on the
// manager's own queue, and calls the request's delegate on the request's
// queue.
#include <SystemExtensions/SystemExtensions.hpp>

#include "EventGate.hpp"
#include "ServiceRequestRun.hpp"

#include <OstrelPlatform/DescribedError.hpp>
#include <OstrelPlatform/SystemExtensionRequestAccess.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/World.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <algorithm>
#include <functional>

namespace ostrel::platform {
namespace {

// What the manager remembers across all requests; its fields are read and written under mutex. The
// two counters pick the next script for each kind of request and move independently of each other.
struct ManagerState {
    std::mutex mutex;
    std::size_t activationsSubmitted = 0;
    std::size_t deactivationsSubmitted = 0;
    // Raised at each world reset, so answers of older requests are not recorded.
    std::uint64_t epoch = 0;
    // One entry per request in submission order. A RequestRun keeps its entry's index, which means
    // something only within the epoch it was taken in.
    std::vector<testing::SystemExtensionRequestRecord> records;
};

// The reset hook is registered together with the creation, on first use. It captures the raw
// pointer, which stays valid because the state is never deleted.
ManagerState& state() {
    static ManagerState* instance = [] {
        auto* created = new ManagerState; // requests may still run while static destructors do
        onWorldReset([created] {
            std::lock_guard lock(created->mutex);
            created->activationsSubmitted = 0;
            created->deactivationsSubmitted = 0;
            // Clearing the records lets new requests reuse the same indexes. The raised epoch is
            // what tells a run from before the reset that its index now belongs to someone else.
            ++created->epoch;
            created->records.clear();
        });
        return created;
    }();
    return *instance;
}

// The null attribute makes the queue serial, so the steps of different requests never overlap, and
// next_ in RequestRun needs no lock.
dispatch_queue_t managerQueue() {
    static dispatch_queue_t queue = dispatch_queue_create("com.ostrel.platform.systemextensions", nullptr);
    return queue;
}

// Records the request and picks the events it will play. The record's index and the current epoch
// come back through the out parameters, for recordAnswer to use later.
std::vector<SystemExtensionEvent> eventsFor(const OSSystemExtensionRequest& request, std::size_t& record,
                                            std::uint64_t& epoch) {
    // A copy taken at submission: a world changed later does not alter the events of a request
    // already under way.
    const SystemExtensionsWorld scripted = world().systemExtensions;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    epoch = s.epoch;
    record = s.records.size();
    s.records.push_back(
        {request.identifier(), ostrel::platform::SystemExtensionRequestAccess::isActivation(request), {}});
    const auto& bundled = scripted.bundledExtensions;
    // Without a bundled list, any identifier is accepted. A request that is not in the list fails
    // here, before the counter moves, so it uses up no script: if the first activation is not
    // bundled, the second one still gets activations[0].
    if (bundled && std::find(bundled->begin(), bundled->end(), request.identifier()) == bundled->end()) {
        SystemExtensionEvent notFound;
        notFound.kind = SystemExtensionEvent::Kind::failed;
        notFound.code = OSSystemExtensionErrorExtensionNotFound;
        return {notFound};
    }
    const auto& lists = ostrel::platform::SystemExtensionRequestAccess::isActivation(request)
                            ? scripted.activations
                            : scripted.deactivations;
    std::size_t& submitted = ostrel::platform::SystemExtensionRequestAccess::isActivation(request)
                                 ? s.activationsSubmitted
                                 : s.deactivationsSubmitted;
    // Activations and deactivations count separately: an activation, a deactivation and another
    // activation take activations[0], deactivations[0] and activations[1]. Requests beyond the end
    // of the list get a single default event instead.
    const std::size_t index = submitted++;
    if (index < lists.size())
        return lists[index];
    return {SystemExtensionEvent{}};
}

// One request on its way through the manager. Lives as long as it has events
// to play; it holds the request until then.
class RequestRun : public std::enable_shared_from_this<RequestRun> {
public:
    // Runs on the submitting thread, so records and scripts are handed out at submission, even
    // while the manager's queue is blocked at the gate.
    explicit RequestRun(std::shared_ptr<OSSystemExtensionRequest> request) : request_(std::move(request)) {
        events_ = eventsFor(*request_, record_, epoch_);
    }

    // On the manager's queue.
    void play() {
        // Every resumption after a delay or an answer passes here too, but only the first call can
        // block.
        passEventGate();
        // Plays from next_ until the events run out or one has to wait. With approval, delay,
        // completed, the first pass starts the delay, delivers the approval and returns with next_
        // at 2; the timer's pass delivers completed and ends.
        while (next_ < events_.size()) {
            // The reference stays good after next_ moves on, because events_ is not changed once
            // the constructor has filled it.
            const SystemExtensionEvent& event = events_[next_++];
            switch (event.kind) {
            case SystemExtensionEvent::Kind::delay:
                continueAfter(event.nanoseconds);
                return;
            case SystemExtensionEvent::Kind::replacing:
                // Returning leaves the queue free for other requests while the delegate decides;
                // the answer calls play() again or ends the run.
                askReplacement(event);
                return;
            default:
                break;
            }
            // A delay that follows starts before the delegate can hear of this
            // event, so whoever reacts to it (a test advancing a virtual clock)
            // finds the system already waiting.
            if (next_ < events_.size() && events_[next_].kind == SystemExtensionEvent::Kind::delay) {
                continueAfter(events_[next_++].nanoseconds);
                deliver(event);
                return;
            }
            deliver(event);
        }
    }

private:
    using DelegateCall = std::function<void(OSSystemExtensionRequestDelegate&,
                                            const std::shared_ptr<OSSystemExtensionRequest>&)>;

    // Calls go out asynchronously, so a slow delegate does not hold up the manager. The block
    // holds the request itself, not the run, and looks the delegate up only when it runs.
    void deliver(DelegateCall call) {
        dispatch_async(ostrel::platform::SystemExtensionRequestAccess::queue(*request_),
                       [request = request_, call = std::move(call)] {
                           // The delegate is weak: a request whose delegate is gone reaches no one.
                           if (auto delegate = request->delegate())
                               call(*delegate, request);
                       });
    }

    void deliver(const SystemExtensionEvent& event) {
        switch (event.kind) {
        case SystemExtensionEvent::Kind::needsUserApproval:
            deliver([](auto& delegate, const auto& request) { delegate.requestNeedsUserApproval(request); });
            break;
        case SystemExtensionEvent::Kind::completed:
            finish(OSSystemExtensionRequestCompleted);
            break;
        case SystemExtensionEvent::Kind::willCompleteAfterReboot:
            finish(OSSystemExtensionRequestWillCompleteAfterReboot);
            break;
        case SystemExtensionEvent::Kind::failed:
            fail(ostrel::platform::describedError(OSSystemExtensionErrorDomain, event.code,
                                                  event.description));
            break;
        // play() handles these two kinds itself; they are listed so that the switch covers them.
        case SystemExtensionEvent::Kind::delay:
        case SystemExtensionEvent::Kind::replacing:
            break;
        }
    }

    // The block's shared reference is what keeps the run alive while it waits. This needs the run
    // to be owned by a shared_ptr, as submitRequest makes it.
    void continueAfter(std::uint64_t nanoseconds) {
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(nanoseconds)),
                       managerQueue(), [self = shared_from_this()] { self->play(); });
    }

    void finish(OSSystemExtensionRequestResult result) {
        deliver([result](auto& delegate, const auto& request) {
            delegate.requestDidFinishWithResult(request, result);
        });
    }

    void fail(std::shared_ptr<NSError> error) {
        deliver([error](auto& delegate, const auto& request) {
            delegate.requestDidFailWithError(request, error);
        });
    }

    // The delegate answers on the request's queue; the manager goes on with
    // the answer on its own queue.
    void askReplacement(const SystemExtensionEvent& event) {
        // The event has one version string for each side, which fills both version fields of the
        // properties.
        auto existing = std::make_shared<OSSystemExtensionProperties>(
            request_->identifier(), event.existingVersion, event.existingVersion);
        auto replacement = std::make_shared<OSSystemExtensionProperties>(request_->identifier(),
                                                                         event.newVersion, event.newVersion);
        // The pending blocks own the run from here on, since play() has already returned.
        dispatch_async(ostrel::platform::SystemExtensionRequestAccess::queue(*request_),
                       [self = shared_from_this(), existing, replacement] {
                           OSSystemExtensionReplacementAction answer =
                               OSSystemExtensionReplacementActionCancel;
                           if (auto delegate = self->request_->delegate())
                               answer = delegate->requestActionForReplacingExtensionWithExtension(
                                   self->request_, existing, replacement);
                           // Recorded before the manager goes on, so a test that sees the outcome
                           // finds the answer in the records. A missing delegate is recorded as a
                           // cancel.
                           self->recordAnswer(answer);
                           dispatch_async(managerQueue(), [self, answer] {
                               if (answer == OSSystemExtensionReplacementActionReplace) {
                                   self->play();
                                   return;
                               }
                               // Skips the remaining events: a cancelled request ends with this
                               // error and not with its scripted outcome.
                               self->next_ = self->events_.size();
                               self->fail(ostrel::platform::describedError(
                                   OSSystemExtensionErrorDomain, OSSystemExtensionErrorRequestCanceled));
                           });
                       });
    }

    // Runs on the request's queue, hence the lock. An answer that arrives after a world reset is
    // dropped, as its index may now name a newer request's record.
    void recordAnswer(OSSystemExtensionReplacementAction answer) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.epoch == epoch_ && record_ < s.records.size())
            s.records[record_].replacementAnswers.push_back(answer);
    }

    std::shared_ptr<OSSystemExtensionRequest> request_;
    std::vector<SystemExtensionEvent> events_;
    std::size_t next_ = 0; // touched on the manager's queue only
    std::size_t record_ = 0;
    std::uint64_t epoch_ = 0;
};

} // namespace

namespace testing {
// Returns a copy made under the lock, so the caller can walk through it while requests go on
// adding answers.
std::vector<SystemExtensionRequestRecord> systemExtensionRequests() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.records;
}
} // namespace testing

} // namespace ostrel::platform

std::shared_ptr<OSSystemExtensionManager> OSSystemExtensionManager::sharedManager() {
    // Allocated once and never freed, so it remains usable during static destruction.
    static auto* manager =
        new std::shared_ptr<OSSystemExtensionManager>(std::make_shared<OSSystemExtensionManager>());
    return *manager;
}

// A null request is ignored. Otherwise the world is chosen anew for each submission.
void OSSystemExtensionManager::submitRequest(const std::shared_ptr<OSSystemExtensionRequest>& request) {
    if (!request)
        return;
    if (ostrel::platform::worldKind() != ostrel::platform::WorldKind::inProcess) {
        ostrel::platform::submitToService(request);
        return;
    }
    // The block shares ownership of the run, and the serial queue plays runs in the order they
    // were queued.
    auto run = std::make_shared<ostrel::platform::RequestRun>(request);
    dispatch_async(ostrel::platform::managerQueue(), [run] { run->play(); });
}
