/*
 * Checks which thread runs the blocks of the main dispatch queue, and when. Tests queue work, then
 * run the main run loop for one block, for one pass or until a stop, and compare what ran with
 * what had to wait. Timers on the queue take another path, where advancing the virtual clock calls
 * the handler directly on the main thread. A last mode hands the queue to a dedicated thread,
 * which makes a synchronous call from the main thread possible.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <OstrelPlatform/Testing.hpp>
#include <dispatch/dispatch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testing_ = ostrel::platform::testing;

namespace {

// gtest runs tests on the process's main thread, which serves the main queue
// while it runs the run loop.
class DispatchMainQueue : public ::testing::Test {
protected:
    void TearDown() override {
        // Leave nothing waiting for the next test.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        testing_::reset();
    }
};

TEST_F(DispatchMainQueue, RunLoopServesBlocksFromOtherThreadsOnTheMainThreadInOrderUntilStopped) {
    const auto mainThread = std::this_thread::get_id();
    // This and the flag below need no lock: the producer only submits, and the blocks that touch
    // them run on the main thread.
    std::vector<int> order;
    bool allOnMain = true;
    std::string label;
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) {
            dispatch_async(dispatch_get_main_queue(), [&, i] {
                allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
                order.push_back(i);
            });
        }
        // Queued last by the same thread, so the 100 numbered blocks have run before the stop ends
        // the loop below.
        dispatch_async(dispatch_get_main_queue(), [&] {
            label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
            CFRunLoopStop(CFRunLoopGetMain());
        });
    });
    CFRunLoopRun();
    producer.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(label, "com.apple.main-thread");
    EXPECT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());
    EXPECT_STREQ(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL), "com.apple.main-thread");
}

TEST_F(DispatchMainQueue, RunInModeServesWhatIsWaitingOrOneBlockOrUntilStopped) {
    std::vector<std::string> ran;
    // A std::function, so that a block can post again by calling it. Blocks keep references to ran
    // and post, which therefore have to outlive the last run.
    std::function<void(const char*)> post = [&](const char* name) {
        dispatch_async(dispatch_get_main_queue(), [&ran, name, &post] {
            ran.push_back(name);
            if (std::string(name) == "a")
                post("a-follow-up"); // queued during the pass: waits for the next one
        });
    };
    post("a");
    post("b");
    // With zero seconds and no return after the first source, the loop makes one pass over what
    // was waiting at its start: a and b run, and the block that a queued stays behind.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));

    post("c");
    // Returning after one handled source means one block a call. The queue holds a-follow-up and
    // then c, so this call takes the first and the next call takes c, without using up its 10
    // seconds.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopCommonModes, 0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(ran.back(), "a-follow-up");
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(ran.back(), "c");

    // Another mode has no sources; a stop made while not running ends the next run at once.
    post("d");
    EXPECT_EQ(CFRunLoopRunInMode(CFSTR("com.ostrel.test.mode"), 0, false), kCFRunLoopRunFinished);
    CFRunLoopStop(CFRunLoopGetMain());
    // The earlier stop is used up here, before any block is served: d is still waiting although
    // ten seconds were allowed.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunStopped);
    EXPECT_EQ(ran.back(), "c");
    CFRunLoopStop(CFRunLoopGetMain());
    CFRunLoopRun(); // returns at once
    // Both stops are spent by now, so this pass is an ordinary one and finally serves d.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(ran.back(), "d");
}

TEST_F(DispatchMainQueue, OtherThreadsHaveLoopsWithoutSources) {
    CFRunLoopRef other = nullptr;
    // 0 is none of the run results, so the check below cannot pass unless the thread stored one.
    CFRunLoopRunResult result = 0;
    std::thread thread([&] {
        other = CFRunLoopGetCurrent();
        CFRunLoopRun(); // nothing to run: returns
        // Without sources the loop finishes at once instead of waiting for its ten seconds.
        result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false);
    });
    thread.join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, CFRunLoopGetMain());
    EXPECT_EQ(result, kCFRunLoopRunFinished);
}

TEST_F(DispatchMainQueue, TimerOnTheMainQueueFiresOnTheMainThreadThatAdvancesTheClock) {
    testing_::useVirtualClock(NSEC_PER_SEC);
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::uint64_t> times;
    bool onMain = true;
    dispatch_source_t timer =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    dispatch_source_set_event_handler(timer, [&] {
        onMain = onMain && std::this_thread::get_id() == mainThread;
        times.push_back(testing_::hostTimeNanoseconds());
    });
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), 100, 0);
    dispatch_resume(timer); // due now: served before resume returns
    EXPECT_EQ(times, (std::vector<std::uint64_t>{NSEC_PER_SEC}));
    // From the start, deadlines fall at 100, 200 and 300 ns, and 250 reaches the first two. No run
    // loop is involved: the handlers run inside this call.
    testing_::advanceClock(250);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{NSEC_PER_SEC, NSEC_PER_SEC + 100, NSEC_PER_SEC + 200}));
    EXPECT_TRUE(onMain);
    dispatch_source_cancel(timer);
    dispatch_release(timer);
}

TEST_F(DispatchMainQueue, DedicatedThreadServesAHostWhoseMainThreadNeverRunsTheLoop) {
    testing_::serveMainQueueOnDedicatedThread(true);
    const auto mainThread = std::this_thread::get_id();
    std::thread::id servedOn;
    std::string label;
    // Works from the main thread only because another thread serves the queue now; in the default
    // mode the same call ends the process, as the last test shows.
    dispatch_sync(dispatch_get_main_queue(), [&] {
        servedOn = std::this_thread::get_id();
        label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
        dispatch_assert_queue(dispatch_get_main_queue());
    });
    EXPECT_NE(servedOn, mainThread);
    EXPECT_EQ(label, "com.apple.main-thread");
    // Outside every block the main thread is not on the main queue now.
    EXPECT_STREQ(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL), "");

    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i)
        dispatch_async(dispatch_get_main_queue(), [&] { ran.fetch_add(1); });
    // The queue is serial, so when this empty block has run, the 50 before it have run too.
    dispatch_sync(dispatch_get_main_queue(), [] {});
    EXPECT_EQ(ran.load(), 50);
    testing_::serveMainQueueOnDedicatedThread(false);

    // Back to the main thread: a block waits until the loop runs.
    bool later = false;
    dispatch_async(dispatch_get_main_queue(), [&] { later = true; });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_TRUE(later);
}

TEST_F(DispatchMainQueue, WaitingOnTheMainQueueFromTheMainThreadIsAClientBug) {
    // This style starts the test program afresh for the child, which matters in a process with
    // threads, because a plain fork copies only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(dispatch_sync(dispatch_get_main_queue(), [] {}),
                 "dispatch_sync called on queue already owned by current thread");
}

} // namespace
