/*
 * Runs system extension requests against a scripted testing world and checks the delegate calls
 * that come back. A test describes the events in a World, sets it, submits a request bound to the
 * fixture's queue, then blocks until the recording delegate has heard a finishing call and
 * compares the calls as strings. The world has to be set before the request is submitted, and the
 * test has to keep the delegate alive itself, because the request holds it weakly. The last test
 * needs neither queue nor request: it checks how JSON text becomes such a world.
 */
#include <OstrelPlatform/Testing.hpp>
#include <SystemExtensions/SystemExtensions.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_ = ostrel::platform::testing;
using Event = testing_::SystemExtensionEvent;

namespace {

// Writes down every delegate call, checks it arrives on the request's queue,
// and answers replacement questions as told.
// Every request of these tests names this queue for its delegate.
constexpr char requestQueueLabel[] = "com.example.test.delegate";
constexpr char extensionIdentifier[] = "com.example.camera";

// Turns each delegate call into one string, so a whole conversation can be compared with a list.
// Calls arrive on the request's queue while the test thread waits, so calls_ and ended_ are
// touched only under mutex_.
class RecordingDelegate final : public OSSystemExtensionRequestDelegate {
public:
    explicit RecordingDelegate(OSSystemExtensionReplacementAction answer) : answer_(answer) {}

    OSSystemExtensionReplacementAction requestActionForReplacingExtensionWithExtension(
        const std::shared_ptr<OSSystemExtensionRequest>& request,
        const std::shared_ptr<OSSystemExtensionProperties>& existing,
        const std::shared_ptr<OSSystemExtensionProperties>& extension) override {
        // A replacement question does not end the request, hence false: waitForEnd keeps waiting
        // for a finish or failure. Versions 7 and 8 give "replace 7 with 8 (com.example.camera)".
        add(request,
            "replace " + existing->bundleVersion() + " with " + extension->bundleVersion() + " (" +
                extension->bundleIdentifier() + ")",
            false);
        return answer_;
    }
    void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>& request) override {
        add(request, "approval", false);
    }
    void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                    OSSystemExtensionRequestResult result) override {
        add(request, "finished " + std::to_string(result), true);
    }
    void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                 const std::shared_ptr<NSError>& error) override {
        add(request,
            "failed " + error->domain() + " " + std::to_string(error->code()) + ": " +
                error->localizedDescription(),
            true);
    }

    // Waits (generously) for the finishing call.
    std::vector<std::string> waitForEnd() {
        // The predicate lets an end that came before this call return at once, so no wakeup can be
        // missed. On a timeout wait_for still takes the lock again, so adding "(no end)" is
        // guarded; the marker makes the comparison fail and show the calls received so far.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_; }))
            calls_.push_back("(no end)");
        return calls_;
    }

private:
    void add(const std::shared_ptr<OSSystemExtensionRequest>&, std::string call, bool ends) {
        // Compares the label, not the queue object. A call on another queue gets a suffix that no
        // expected string has, so the mismatch shows up in the test's comparison.
        if (std::string(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL)) != requestQueueLabel)
            call += " (off the request's queue)";
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        // Once set, ended_ stays set, even if a call that ends nothing arrives later.
        ended_ = ended_ || ends;
        changed_.notify_all();
    }

    // Constant after construction, so the queue's thread can read it without the mutex.
    const OSSystemExtensionReplacementAction answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    bool ended_ = false;
};

class SystemExtensionsManager : public ::testing::Test {
protected:
    // A null attribute makes a serial queue: delegate calls run one at a time, in the order they
    // were queued, which the ordered comparisons rely on.
    void SetUp() override { queue = dispatch_queue_create(requestQueueLabel, nullptr); }
    void TearDown() override {
        dispatch_release(queue);
        testing_::reset();
    }
    dispatch_queue_t queue = nullptr;
};

// Sets the kind alone; the other fields keep their defaults until a test fills in those its event
// needs.
Event event(Event::Kind kind) {
    Event e;
    e.kind = kind;
    return e;
}

TEST_F(SystemExtensionsManager, PlaysTheScriptedEventsOfEachRequestOnItsQueue) {
    Event failed = event(Event::Kind::failed);
    failed.description = "Extension blocked";
    failed.code = OSSystemExtensionErrorForbiddenBySystemPolicy;
    Event replacing = event(Event::Kind::replacing);
    replacing.existingVersion = "7";
    replacing.newVersion = "8";
    // One millisecond between the two approvals of the first case. The delay itself adds no entry
    // to the expected calls.
    Event shortDelay = event(Event::Kind::delay);
    shortDelay.nanoseconds = NSEC_PER_MSEC;

    struct Case {
        const char* name;
        bool activation;
        std::vector<Event> events;
        OSSystemExtensionReplacementAction answer;
        std::vector<std::string> expected;
    };
    // The outcome when the delegate refuses a replacement: code 11 with the generic text, as no
    // description is scripted for it.
    const std::string canceled =
        "failed OSSystemExtensionErrorDomain 11: The operation couldn\u2019t be completed. "
        "(OSSystemExtensionErrorDomain error 11.)";
    // The last two cases share one script and differ only in the answer: Replace goes on to
    // "finished 0", while Cancel ends in the error and the scripted completion is never heard.
    const Case cases[] = {
        {"approval twice, then completed",
         true,
         {event(Event::Kind::needsUserApproval), shortDelay, event(Event::Kind::needsUserApproval),
          event(Event::Kind::completed)},
         OSSystemExtensionReplacementActionReplace,
         {"approval", "approval", "finished 0"}},
        {"after a restart",
         true,
         {event(Event::Kind::willCompleteAfterReboot)},
         OSSystemExtensionReplacementActionReplace,
         {"finished 1"}},
        {"failed with a description",
         false,
         {failed},
         OSSystemExtensionReplacementActionReplace,
         {"failed OSSystemExtensionErrorDomain 10: Extension blocked"}},
        {"replacement accepted",
         true,
         {replacing, event(Event::Kind::completed)},
         OSSystemExtensionReplacementActionReplace,
         {"replace 7 with 8 (com.example.camera)", "finished 0"}},
        {"replacement refused",
         true,
         {replacing, event(Event::Kind::completed)},
         OSSystemExtensionReplacementActionCancel,
         {"replace 7 with 8 (com.example.camera)", canceled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_::World world;
        (c.activation ? world.systemExtensions.activations : world.systemExtensions.deactivations)
            .push_back(c.events);
        // TearDown runs only after the last case, yet each case expects exactly one record below,
        // so setting a world has to start the list of requests afresh.
        testing_::setWorld(world);
        auto request =
            c.activation
                ? OSSystemExtensionRequest::activationRequestForExtension(extensionIdentifier, queue)
                : OSSystemExtensionRequest::deactivationRequestForExtension(extensionIdentifier, queue);
        auto delegate = std::make_shared<RecordingDelegate>(c.answer);
        request->setDelegate(delegate);
        OSSystemExtensionManager::sharedManager()->submitRequest(request);
        EXPECT_EQ(delegate->waitForEnd(), c.expected);
        const auto records = testing_::systemExtensionRequests();
        // An assertion rather than an expectation, since records[0] would be out of range on an
        // empty list.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].identifier, extensionIdentifier);
        EXPECT_EQ(records[0].activation, c.activation);
        // Looks at the first event only, so a case with a replacement later in its script would
        // not have its answers checked here.
        if (c.events.front().kind == Event::Kind::replacing) {
            EXPECT_EQ(records[0].replacementAnswers, std::vector<long>{c.answer});
        }
    }
}

TEST_F(SystemExtensionsManager, RequestsBeyondTheScriptCompleteAndUnknownExtensionsAreNotFound) {
    testing_::World world;
    // One script for three activations. The first request uses it up ("finished 1"), the second
    // finds none left and simply completes ("finished 0"), and the third fails with code 4 because
    // its identifier is not in the bundled list.
    world.systemExtensions.activations = {{event(Event::Kind::willCompleteAfterReboot)}};
    world.systemExtensions.bundledExtensions = std::vector<std::string>{extensionIdentifier};
    testing_::setWorld(world);
    std::vector<std::vector<std::string>> outcomes;
    for (const char* identifier : {extensionIdentifier, extensionIdentifier, "com.example.other"}) {
        auto request = OSSystemExtensionRequest::activationRequestForExtension(identifier, queue);
        auto delegate = std::make_shared<RecordingDelegate>(OSSystemExtensionReplacementActionReplace);
        request->setDelegate(delegate);
        OSSystemExtensionManager::sharedManager()->submitRequest(request);
        // Waiting here, before the next request is submitted, fixes which request gets the only
        // script.
        outcomes.push_back(delegate->waitForEnd());
    }
    EXPECT_EQ(outcomes,
              (std::vector<std::vector<std::string>>{
                  {"finished 1"},
                  {"finished 0"},
                  {"failed OSSystemExtensionErrorDomain 4: The operation couldn\u2019t be completed. "
                   "(OSSystemExtensionErrorDomain error 4.)"}}));
}

TEST_F(SystemExtensionsManager, ARequestWhoseDelegateIsGoneReachesNoOne) {
    auto request = OSSystemExtensionRequest::activationRequestForExtension(extensionIdentifier, queue);
    {
        // The inner scope owns the only lasting reference, so the delegate is destroyed at the
        // closing brace, before the request is submitted.
        auto delegate = std::make_shared<RecordingDelegate>(OSSystemExtensionReplacementActionReplace);
        request->setDelegate(delegate);
        EXPECT_EQ(request->delegate(), delegate);
    }
    EXPECT_EQ(request->delegate(), nullptr); // held weakly
    // No world is set in this test, so both requests rely on the default of completing at once
    // with result 0.
    OSSystemExtensionManager::sharedManager()->submitRequest(request);
    // The next request's delegate hears its own end only, in order after the first.
    auto next = OSSystemExtensionRequest::deactivationRequestForExtension(extensionIdentifier, queue);
    auto delegate = std::make_shared<RecordingDelegate>(OSSystemExtensionReplacementActionReplace);
    next->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager()->submitRequest(next);
    EXPECT_EQ(delegate->waitForEnd(), std::vector<std::string>{"finished 0"});
}

TEST(SystemExtensionsWorld, ReadsTheScriptFromTheWorldSetting) {
    // An event is either a bare name or an object carrying its details; each inner list is the
    // script of one request.
    const auto world = testing_::worldFromJSON(R"({"systemExtensions": {
        "bundledExtensions": ["com.example.camera", "com.example.filter"],
        "activations": [["needsUserApproval", {"delayMilliseconds": 250}, "completed"],
                        [{"replacing": {"existingVersion": "1.0", "newVersion": "1.1"}}, "willCompleteAfterReboot"]],
        "deactivations": [[{"failed": "Not now", "code": 9}], ["failed"]]}})");
    const auto& e = world.systemExtensions;
    ASSERT_TRUE(e.bundledExtensions.has_value());
    EXPECT_EQ(*e.bundledExtensions, (std::vector<std::string>{"com.example.camera", "com.example.filter"}));
    ASSERT_EQ(e.activations.size(), 2u);
    ASSERT_EQ(e.activations[0].size(), 3u);
    EXPECT_EQ(e.activations[0][0].kind, Event::Kind::needsUserApproval);
    EXPECT_EQ(e.activations[0][1].kind, Event::Kind::delay);
    // Milliseconds in the JSON become nanoseconds in the event: 250 turns into 250,000,000.
    EXPECT_EQ(e.activations[0][1].nanoseconds, 250 * NSEC_PER_MSEC);
    EXPECT_EQ(e.activations[1][0].kind, Event::Kind::replacing);
    EXPECT_EQ(e.activations[1][0].existingVersion, "1.0");
    EXPECT_EQ(e.activations[1][0].newVersion, "1.1");
    EXPECT_EQ(e.activations[1][1].kind, Event::Kind::willCompleteAfterReboot);
    ASSERT_EQ(e.deactivations.size(), 2u);
    EXPECT_EQ(e.deactivations[0][0].description, "Not now");
    EXPECT_EQ(e.deactivations[0][0].code, 9);
    EXPECT_EQ(e.deactivations[1][0].kind, Event::Kind::failed);
    // A bare "failed" is valid and leaves the description empty.
    EXPECT_EQ(e.deactivations[1][0].description, "");
    // An unknown event name throws instead of being skipped, so a misspelt script cannot pass
    // unnoticed.
    EXPECT_THROW(testing_::worldFromJSON(R"({"systemExtensions": {"activations": [["approve"]]}})"),
                 std::exception);
    // A missing list stays unset, which differs from an empty one: the first test leaves it unset
    // and its requests still find their extension.
    EXPECT_FALSE(testing_::worldFromJSON("{}").systemExtensions.bundledExtensions.has_value());
}

} // namespace
