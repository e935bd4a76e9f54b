// The addon in a fake Node-API host whose JavaScript thread is the test's
// thread while a dedicated thread serves the main queue, as in Node.
#include "FakeNodeHost.hpp"
#include "OstrelActivation.hpp"
#include "PendingRequest.hpp"
#include "ResultMessage.hpp"

#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <SystemExtensions/SystemExtensions.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" int32_t node_api_module_get_api_version_v1(void);
extern "C" napi_value napi_register_module_v1(napi_env env, napi_value exports);

namespace testing_ = ostrel::platform::testing;
using ostrel::activation::OstrelActivation;
using ostrel::activation::ResultMessage;
using ostrel::activation::testing::FakeNodeHost;
using Event = testing_::SystemExtensionEvent;

namespace {

Event event(Event::Kind kind, std::string description = {}) {
    Event e;
    e.kind = kind;
    e.description = std::move(description);
    return e;
}

// The module's `request` as one JavaScript environment sees it.
napi_value loadModule(FakeNodeHost& host) {
    napi_value exports = host.object();
    EXPECT_EQ(napi_register_module_v1(host.env(), exports), exports);
    return host.property(exports, "request");
}

class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        testing_::serveMainQueueOnDedicatedThread(true);
        host = std::make_unique<FakeNodeHost>();
        request = loadModule(*host);
        ASSERT_NE(request, nullptr);
    }
    void TearDown() override {
        host.reset();
        testing_::serveMainQueueOnDedicatedThread(false);
        testing_::reset();
        EXPECT_EQ(ResultMessage::live(), 0);
        EXPECT_FALSE(ostrel::activation::pending().occupied());
    }

    void script(std::vector<std::vector<Event>> activations,
                std::vector<std::vector<Event>> deactivations = {}) {
        testing_::World world;
        world.systemExtensions.activations = std::move(activations);
        world.systemExtensions.deactivations = std::move(deactivations);
        testing_::setWorld(world);
    }

    FakeNodeHost::Result call(const std::string& operation, std::vector<std::string>& texts) {
        return call(*host, request, operation, texts);
    }
    static FakeNodeHost::Result call(FakeNodeHost& in, napi_value function, const std::string& operation,
                                     std::vector<std::string>& texts) {
        return in.call(function, {in.string(operation),
                                  in.function([&texts](const std::string& text) { texts.push_back(text); })});
    }

    std::unique_ptr<FakeNodeHost> host;
    napi_value request = nullptr;
};

TEST_F(Activation, ReportsVersion8AndEachOutcomeInOrder) {
    EXPECT_EQ(node_api_module_get_api_version_v1(), 8);
    Event failed = event(Event::Kind::failed, "Blocked by policy");
    struct Case {
        const char* name;
        const char* operation;
        std::vector<Event> events;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"approval, then completed",
         "activate",
         {event(Event::Kind::needsUserApproval), event(Event::Kind::needsUserApproval),
          event(Event::Kind::completed)},
         {"approval-required", "approval-required", "activated"}},
        {"after a restart", "activate", {event(Event::Kind::willCompleteAfterReboot)}, {"restart-required"}},
        {"failed", "activate", {failed}, {"error:Blocked by policy"}},
        {"replacement answered with replace",
         "activate",
         {event(Event::Kind::replacing), event(Event::Kind::completed)},
         {"activated"}},
        {"deactivation completes as activated", "deactivate", {event(Event::Kind::completed)}, {"activated"}},
        {"events after the end reach no one",
         "activate",
         {event(Event::Kind::completed), event(Event::Kind::needsUserApproval), event(Event::Kind::failed)},
         {"activated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool activation = std::string(c.operation) == "activate";
        script(activation ? std::vector<std::vector<Event>>{c.events} : std::vector<std::vector<Event>>{},
               activation ? std::vector<std::vector<Event>>{} : std::vector<std::vector<Event>>{c.events});
        std::vector<std::string> texts;
        const auto result = call(c.operation, texts);
        EXPECT_FALSE(result.thrown.has_value());
        EXPECT_EQ(result.value, nullptr); // undefined
        ASSERT_TRUE(host->runUntilIdle());
        EXPECT_EQ(texts, c.expected);
        EXPECT_EQ(ResultMessage::live(), 0);
        const auto records = testing_::systemExtensionRequests();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].identifier, ostrel::cameraExtensionIdentifier);
        EXPECT_EQ(records[0].activation, activation);
        if (c.events.front().kind == Event::Kind::replacing) {
            EXPECT_EQ(records[0].replacementAnswers,
                      std::vector<long>{OSSystemExtensionReplacementActionReplace});
        }
    }
}

TEST_F(Activation, OneRequestAtATimeAndANewOneFromTheFinishingCallback) {
    // While the system waits (virtual time) after asking for approval, a
    // second call is refused; each finishing text starts the next request
    // from inside the callback while the main queue's thread is still inside
    // the call that queued that text (the host holds it there until the
    // callback has returned), so the request must have ended before its last
    // text was queued. The previous request's finalizer runs after the next
    // one has started and must leave it outstanding.
    testing_::useVirtualClock();
    host->holdCallsUntilDelivered = true;
    constexpr int rounds = 200;
    Event approvalTakesASecond = event(Event::Kind::delay);
    approvalTakesASecond.nanoseconds = NSEC_PER_SEC;
    script(std::vector<std::vector<Event>>(rounds, {event(Event::Kind::needsUserApproval),
                                                    approvalTakesASecond, event(Event::Kind::completed)}));
    std::vector<std::string> texts;
    std::vector<std::string> refusals;
    int started = 0;
    std::function<void()> start = [&] {
        ++started;
        auto result =
            host->call(request, {host->string("activate"), host->function([&](const std::string& text) {
                                     texts.push_back(text);
                                     if (text == "approval-required") {
                                         std::vector<std::string> ignored;
                                         auto again = call("activate", ignored);
                                         if (again.thrown)
                                             refusals.push_back(again.thrown->message);
                                         testing_::advanceClock(NSEC_PER_SEC);
                                     } else if (started < rounds) {
                                         start();
                                     }
                                 })});
        EXPECT_FALSE(result.thrown.has_value()) << result.thrown->message;
    };
    start();
    std::vector<std::string> ignored;
    auto second = call("activate", ignored);
    ASSERT_TRUE(second.thrown.has_value());
    EXPECT_FALSE(second.thrown->typeError);
    EXPECT_EQ(second.thrown->message, "Camera approval is already pending");
    EXPECT_FALSE(second.thrown->hasCode);
    ASSERT_TRUE(host->runUntilIdle(std::chrono::seconds(60)));
    std::vector<std::string> expected;
    for (int i = 0; i < rounds; ++i) {
        expected.push_back("approval-required");
        expected.push_back("activated");
    }
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(refusals, std::vector<std::string>(rounds, "Camera approval is already pending"));
    EXPECT_EQ(testing_::systemExtensionRequests().size(), static_cast<std::size_t>(rounds));
}

TEST_F(Activation, RefusedMessagesAreFreedAndTheFinishingEventStillEndsTheRequest) {
    script({{event(Event::Kind::needsUserApproval), event(Event::Kind::completed)}});
    host->refuseCalls = true;
    std::vector<std::string> texts;
    EXPECT_FALSE(call("activate", texts).thrown.has_value());
    ASSERT_TRUE(host->runUntilIdle()); // the function was released: nothing keeps the loop
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(ResultMessage::live(), 0);
    host->refuseCalls = false;
    EXPECT_FALSE(call("activate", texts).thrown.has_value());
    ASSERT_TRUE(host->runUntilIdle());
    EXPECT_EQ(texts, std::vector<std::string>{"activated"});
}

TEST_F(Activation, FailingToCreateTheThreadsafeFunctionThrowsAndSubmitsNothing) {
    host->failCreate = true;
    std::vector<std::string> texts;
    const auto result = call("activate", texts);
    ASSERT_TRUE(result.thrown.has_value());
    EXPECT_FALSE(result.thrown->typeError);
    EXPECT_EQ(result.thrown->message, "Camera activation could not be started");
    EXPECT_EQ(host->liveFunctions(), 0u);
    host->failCreate = false;
    EXPECT_FALSE(call("activate", texts).thrown.has_value()); // pending stayed absent
    ASSERT_TRUE(host->runUntilIdle());
    EXPECT_EQ(texts, std::vector<std::string>{"activated"});
    EXPECT_EQ(testing_::systemExtensionRequests().size(), 1u);
}

TEST_F(Activation, TeardownFreesMessagesStillQueued) {
    script({{event(Event::Kind::needsUserApproval), event(Event::Kind::completed)}});
    std::vector<std::string> texts;
    EXPECT_FALSE(call("activate", texts).thrown.has_value());
    ASSERT_TRUE(host->waitForRelease(2));
    EXPECT_EQ(ResultMessage::live(), 2);
    host->teardown();
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(ResultMessage::live(), 0);
}

TEST_F(Activation, TwoJavaScriptThreadsAtOnceSubmitExactlyOneRequest) {
    // The main thread's request is held inside the creation of its
    // threadsafe function, past the first check of `pending`, while a
    // worker's request is made; the system asks for approval and finishes a
    // second (virtual) later.
    testing_::useVirtualClock();
    Event aSecond = event(Event::Kind::delay);
    aSecond.nanoseconds = NSEC_PER_SEC;
    script({{event(Event::Kind::needsUserApproval), aSecond, event(Event::Kind::completed)}});
    FakeNodeHost worker;
    const napi_value workerRequest = loadModule(worker);
    host->holdNextCreate();
    std::vector<std::string> mainTexts;
    FakeNodeHost::Result mainResult;
    std::thread mainThread([&] {
        mainResult = call("activate", mainTexts);
        host->runUntilIdle(); // the abandoned function is finalized on its own thread
    });
    ASSERT_TRUE(host->waitUntilCreateHeld());
    std::vector<std::string> workerTexts;
    const auto workerResult = call(worker, workerRequest, "activate", workerTexts);
    host->letCreateGo();
    mainThread.join();

    EXPECT_FALSE(workerResult.thrown.has_value());
    ASSERT_TRUE(mainResult.thrown.has_value());
    EXPECT_FALSE(mainResult.thrown->typeError);
    EXPECT_EQ(mainResult.thrown->message, "Camera approval is already pending");
    EXPECT_EQ(host->liveFunctions(), 0u);
    // The abandoned function's finalizer left the worker's request outstanding.
    EXPECT_TRUE(ostrel::activation::pending().occupied());
    ASSERT_TRUE(worker.runUntil([&] { return !workerTexts.empty(); }));
    testing_::advanceClock(NSEC_PER_SEC);
    ASSERT_TRUE(worker.runUntilIdle());
    EXPECT_EQ(workerTexts, (std::vector<std::string>{"approval-required", "activated"}));
    EXPECT_TRUE(mainTexts.empty());
    EXPECT_EQ(testing_::systemExtensionRequests().size(), 1u);
}

TEST_F(Activation, AnEnvironmentEndingWithItsRequestOutstandingFreesTheWayAndDropsTheLateEvent) {
    // A worker's request: approval is asked, then the worker ends; the
    // system's last event comes a second (virtual) later.
    testing_::useVirtualClock();
    Event aSecond = event(Event::Kind::delay);
    aSecond.nanoseconds = NSEC_PER_SEC;
    script({{event(Event::Kind::needsUserApproval), aSecond, event(Event::Kind::failed, "late")},
            {event(Event::Kind::completed)}});
    std::vector<std::string> workerTexts;
    {
        FakeNodeHost worker;
        const napi_value workerRequest = loadModule(worker);
        EXPECT_FALSE(call(worker, workerRequest, "activate", workerTexts).thrown.has_value());
        ASSERT_TRUE(worker.runUntil([&] { return !workerTexts.empty(); }));
        worker.teardown();
    }
    std::vector<std::string> texts;
    const auto result = call("activate", texts);
    EXPECT_FALSE(result.thrown.has_value()) << result.thrown->message;
    // The late event goes to the main queue before the new request's events,
    // which the manager plays only after it.
    testing_::advanceClock(NSEC_PER_SEC);
    ASSERT_TRUE(host->runUntilIdle());
    EXPECT_EQ(workerTexts, std::vector<std::string>{"approval-required"});
    EXPECT_EQ(texts, std::vector<std::string>{"activated"});
    EXPECT_EQ(testing_::systemExtensionRequests().size(), 2u);
}

TEST_F(Activation, EnvironmentsEndingWhileTheirEventsArriveLeakNothingAndTouchNoFreedFunction) {
    // Each worker ends as soon as its first text has arrived, while the main
    // queue is still emitting the rest of its request's texts: the finalizer
    // and emit meet on real threads (run under ThreadSanitizer).
    constexpr int rounds = 50;
    std::vector<Event> manyTexts(200, event(Event::Kind::needsUserApproval));
    manyTexts.push_back(event(Event::Kind::completed));
    std::vector<std::vector<Event>> activations(rounds, manyTexts);
    activations.push_back({event(Event::Kind::completed)});
    script(activations);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        FakeNodeHost worker;
        const napi_value workerRequest = loadModule(worker);
        std::vector<std::string> texts;
        const auto result = call(worker, workerRequest, "activate", texts);
        ASSERT_FALSE(result.thrown.has_value()) << result.thrown->message;
        ASSERT_TRUE(worker.runUntil([&] { return !texts.empty(); }));
        worker.teardown();
    }
    // Each request's events are played in one go, so the last request's
    // text comes after every earlier one.
    std::vector<std::string> texts;
    EXPECT_FALSE(call("activate", texts).thrown.has_value());
    ASSERT_TRUE(host->runUntilIdle());
    EXPECT_EQ(texts, std::vector<std::string>{"activated"});
    EXPECT_EQ(ResultMessage::live(), 0);
}

// The delegate itself: its function's finalizer, run when the environment
// ends with the request outstanding, gives up the delegate's keep-alive and
// `pending` (if still its own), and later events reach nothing: they would
// otherwise call a function the host has freed.
TEST_F(Activation, TheFinalizerForgetsTheFunctionAndOnlyItsOwnPendingRequest) {
    const auto deliverText = [](napi_env env, napi_value callback, void*, void* data) {
        const std::unique_ptr<ResultMessage> message(static_cast<ResultMessage*>(data));
        if (env != nullptr)
            napi_call_function(env, nullptr, callback, 1, nullptr, nullptr);
    };
    struct Case {
        const char* name;
        bool pendingIsItsOwn;
    };
    for (const Case c : {Case{"its own request pending", true}, Case{"a newer request pending", false}}) {
        SCOPED_TRACE(c.name);
        FakeNodeHost environment;
        int calls = 0;
        auto delegate = std::make_shared<OstrelActivation>();
        ASSERT_EQ(delegate->open(environment.env(),
                                 environment.function([&](const std::string&) { ++calls; }), deliverText),
                  napi_ok);
        auto newer = std::make_shared<OstrelActivation>();
        ASSERT_TRUE(ostrel::activation::pending().claim(c.pendingIsItsOwn ? delegate : newer));
        delegate->requestNeedsUserApproval();
        EXPECT_EQ(ResultMessage::live(), 1);
        const long referencesBefore = delegate.use_count();

        environment.teardown();
        EXPECT_EQ(delegate.use_count(), referencesBefore - (c.pendingIsItsOwn ? 2 : 1));
        EXPECT_EQ(ostrel::activation::pending().occupied(), !c.pendingIsItsOwn);
        delegate->requestNeedsUserApproval();
        delegate->requestDidFailWithError("late");
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(ResultMessage::live(), 0);
        ostrel::activation::pending().release(newer.get());
    }
}

} // namespace
