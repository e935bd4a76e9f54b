/*
 * Checks timers, delayed blocks and data sources, first on a virtual clock and then on the real
 * one. The fixture sets the virtual time, and advanceClock moves it through the deadlines on its
 * way, so handlers can record exact times; it returns after the handlers it fired. A timer goes
 * through create, set handler, set schedule, resume, cancel and release, and settle waits for what
 * is still on the fixture's queue. The real-clock tests cannot expect exact times, so they wait on
 * conditions with long limits and check order, exclusion and the absence of late calls.
 */
#include "DispatchTestSupport.hpp"

#include <OstrelPlatform/Testing.hpp>
#include <dispatch/dispatch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_ = ostrel::platform::testing;

namespace {

// Virtual host time at which the fixture's tests begin. Being other than zero, it shows up an
// offset mistaken for a host time.
constexpr std::uint64_t start = 5 * NSEC_PER_SEC;
// A thirtieth of a second in nanoseconds, rounded down, so two periods make 66,666,666.
constexpr std::uint64_t framePeriod = 33'333'333;

class DispatchTimer : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is set first, so that a timer created in the test takes its start from virtual
        // time.
        testing_::useVirtualClock(start);
        queue = dispatch_queue_create("com.ostrel.test.timers", nullptr);
    }
    void TearDown() override {
        dispatch_release(queue);
        testing_::reset();
    }

    // A timer on `on` that records the host time of each call and its data.
    dispatch_source_t recordingTimer(dispatch_queue_t on, std::vector<std::uint64_t>& times,
                                     std::vector<unsigned long>* data = nullptr) {
        // Returned without a schedule and not yet resumed: the test sets the timer, resumes it and
        // later releases it.
        dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, on);
        // The handler keeps a reference to the caller's vector and a copy of the data pointer, so
        // both vectors must outlive the timer. No lock is needed, as tests read them after the
        // handlers have finished.
        dispatch_source_set_event_handler(timer, [&times, data, timer] {
            times.push_back(testing_::hostTimeNanoseconds());
            if (data != nullptr)
                data->push_back(dispatch_source_get_data(timer));
        });
        return timer;
    }

    // Waits for what was queued earlier, such as a cancel handler or a call delivered by a resume,
    // which advanceClock has not waited for.
    void settle() {
        dispatch_sync(queue, [] {});
    }

    dispatch_queue_t queue = nullptr;
};

TEST_F(DispatchTimer, FiresAtExactDeadlinesOnTheVirtualClock) {
    struct Case {
        const char* name;
        std::int64_t startOffset; // from now; -1: DISPATCH_TIME_FOREVER
        std::uint64_t interval;
        std::uint64_t advance;
        std::vector<std::uint64_t> expected; // offsets from `start`
    };
    // The second row starts at 10 ms and repeats every 20 ms, so an advance of 50 ms gives 10, 30
    // and 50: a deadline equal to the new time still fires. In the last row the deadline lies one
    // nanosecond beyond the advance and nothing fires.
    const Case cases[] = {
        {"repeating from now fires at once", 0, framePeriod, 70'000'000, {0, framePeriod, 2 * framePeriod}},
        {"delayed repeating", 10'000'000, 20'000'000, 50'000'000, {10'000'000, 30'000'000, 50'000'000}},
        {"one shot", 10'000'000, DISPATCH_TIME_FOREVER, NSEC_PER_SEC, {10'000'000}},
        {"interval 0 fires once", 10'000'000, 0, NSEC_PER_SEC, {10'000'000}},
        {"never", -1, framePeriod, NSEC_PER_SEC, {}},
        {"deadline just past the advance", 10'000'001, framePeriod, 10'000'000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before has moved the clock, so it goes back to start, from which the expected
        // offsets count.
        testing_::useVirtualClock(start);
        std::vector<std::uint64_t> times;
        dispatch_source_t timer = recordingTimer(queue, times);
        // The marker -1 must not reach dispatch_time, where it would mean a moment just before
        // now.
        const dispatch_time_t first =
            c.startOffset < 0 ? DISPATCH_TIME_FOREVER : dispatch_time(DISPATCH_TIME_NOW, c.startOffset);
        // The timer is allowed 2 ms of leeway, yet on the virtual clock it is expected to fire
        // exactly on its deadlines.
        dispatch_source_set_timer(timer, first, c.interval, 2 * NSEC_PER_MSEC);
        dispatch_resume(timer);
        testing_::advanceClock(c.advance);
        settle();
        std::vector<std::uint64_t> expected;
        for (auto offset : c.expected)
            expected.push_back(start + offset);
        EXPECT_EQ(times, expected);
        dispatch_source_cancel(timer);
        dispatch_release(timer);
    }
}

TEST_F(DispatchTimer, TimersOnSeveralQueuesFireInDeadlineOrderEachFinishedFirst) {
    dispatch_queue_t other = dispatch_queue_create("com.ostrel.test.other", nullptr);
    std::mutex mutex;
    std::vector<std::string> events;
    // Creates and starts a timer that logs its name with the virtual time as an offset from start.
    // Arguments are offsets too, which holds because the clock has not moved when it is called.
    auto make = [&](dispatch_queue_t on, const char* name, std::uint64_t first, std::uint64_t interval) {
        dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, on);
        dispatch_source_set_event_handler(timer, [&, name] {
            // The handlers belong to two queues, so the serial order of one queue does not protect
            // the shared list.
            std::lock_guard lock(mutex);
            events.push_back(std::string(name) + "@" +
                             std::to_string(testing_::hostTimeNanoseconds() - start));
        });
        dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(first)),
                                  interval, 0);
        dispatch_resume(timer);
        return timer;
    };
    dispatch_source_t a = make(queue, "a", 10, 20);
    dispatch_source_t b = make(other, "b", 20, DISPATCH_TIME_FOREVER);
    dispatch_source_t c =
        make(other, "c", 20, DISPATCH_TIME_FOREVER); // same deadline: after b, configured later
    // Timer a is due at 10 and 30, b and c at 20. The list can only come out in this order if the
    // clock stops at each deadline and waits for the handler on the other queue before it goes on.
    testing_::advanceClock(30);
    // No settle: advanceClock returned only after every handler had.
    EXPECT_EQ(events, (std::vector<std::string>{"a@10", "b@20", "c@20", "a@30"}));
    for (auto timer : {a, b, c}) {
        dispatch_source_cancel(timer);
        dispatch_release(timer);
    }
    dispatch_release(other);
}

TEST_F(DispatchTimer, CancelStopsFiringAndRunsTheCancelHandlerLast) {
    std::vector<std::uint64_t> times;
    std::vector<std::string> order;
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    dispatch_source_set_event_handler(timer, [&] {
        times.push_back(testing_::hostTimeNanoseconds());
        order.push_back("event");
        // The first call comes at start and the second one period later. Cancelling in the second
        // leaves the other periods of the advance below without a call.
        if (times.size() == 2)
            dispatch_source_cancel(timer); // from inside its own handler
    });
    dispatch_source_set_cancel_handler(timer, [&] { order.push_back("cancel"); });
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), framePeriod, 0);
    EXPECT_EQ(dispatch_source_testcancel(timer), 0);
    dispatch_resume(timer);
    testing_::advanceClock(10 * framePeriod);
    // The cancel handler is queued behind the event handler that cancelled, so the test waits for
    // it before it reads the order.
    settle();
    EXPECT_EQ(times, (std::vector<std::uint64_t>{start, start + framePeriod}));
    EXPECT_EQ(order, (std::vector<std::string>{"event", "event", "cancel"}));
    EXPECT_EQ(dispatch_source_testcancel(timer), 1);
    // The clock covers the whole advance even though no timer is left to stop at.
    EXPECT_EQ(testing_::hostTimeNanoseconds(), start + 10 * framePeriod);
    dispatch_release(timer);
}

TEST_F(DispatchTimer, SuspendedTimerCoalescesItsFiresIntoOneCallOnResume) {
    std::vector<std::uint64_t> times;
    std::vector<unsigned long> data;
    dispatch_source_t timer = recordingTimer(queue, times, &data);
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 10), 10, 0);
    dispatch_resume(timer);
    testing_::advanceClock(10);
    dispatch_suspend(timer);
    testing_::advanceClock(30); // deadlines 20, 30, 40 pass while suspended
    settle();
    EXPECT_EQ(times, (std::vector<std::uint64_t>{start + 10}));
    // The clock now stands at start + 40, so the three missed deadlines arrive as one call at that
    // time, with 3 as its data.
    dispatch_resume(timer);
    settle();
    // The suspension has not shifted the schedule: the next deadline is 50, ten after 40, and
    // counts as one fire.
    testing_::advanceClock(10);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{start + 10, start + 40, start + 50}));
    EXPECT_EQ(data, (std::vector<unsigned long>{1, 3, 1}));
    dispatch_source_cancel(timer);
    dispatch_release(timer);
}

TEST_F(DispatchTimer, SettingANewTimerReplacesTheScheduleAndDropsUndeliveredFires) {
    std::vector<std::uint64_t> times;
    std::vector<unsigned long> data;
    dispatch_source_t timer = recordingTimer(queue, times, &data);
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 10), 10, 0);
    dispatch_resume(timer);
    dispatch_suspend(timer);
    testing_::advanceClock(25); // fires at 10 and 20 wait undelivered
    // The new start counts from the current time: 25 + 100 = 125, then 175 and 225, the last being
    // just where the advance of 200 ends. Data of 1 in the first call shows that the two waiting
    // fires were not added to it.
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 100), 50, 0);
    dispatch_resume(timer);
    testing_::advanceClock(200);
    settle();
    EXPECT_EQ(times, (std::vector<std::uint64_t>{start + 125, start + 175, start + 225}));
    EXPECT_EQ(data, (std::vector<unsigned long>{1, 1, 1}));
    dispatch_source_cancel(timer);
    dispatch_release(timer);
}

TEST_F(DispatchTimer, ReleasingAnUncancelledTimerStopsItAndFreesEverything) {
    ASSERT_TRUE(testing_::dispatchObjectsSettleAt(1)); // the fixture's queue
    std::vector<std::uint64_t> times;
    dispatch_source_t timer = recordingTimer(queue, times);
    // The fixture's queue and the timer; a handler does not count as an object of its own.
    EXPECT_EQ(testing_::liveDispatchObjectCount(), 2);
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 10), 10, 0);
    dispatch_resume(timer);
    testing_::advanceClock(10);
    // Released without a cancel. The advance below passes ten more deadlines, from 20 to 110, and
    // none may produce a call.
    dispatch_release(timer);
    testing_::advanceClock(100);
    settle();
    EXPECT_EQ(times, (std::vector<std::uint64_t>{start + 10}));
    EXPECT_TRUE(testing_::dispatchObjectsSettleAt(1));
}

TEST_F(DispatchTimer, FunctionHandlersReceiveTheSourceContext) {
    struct Counter {
        int events = 0;
        int cancels = 0;
    } counter;
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    // Function handlers capture nothing; the source passes them this pointer, so counter must live
    // until the cancel handler has run.
    dispatch_set_context(timer, &counter);
    EXPECT_EQ(dispatch_get_context(timer), &counter);
    dispatch_source_set_event_handler_f(timer,
                                        [](void* context) { ++static_cast<Counter*>(context)->events; });
    dispatch_source_set_cancel_handler_f(timer,
                                         [](void* context) { ++static_cast<Counter*>(context)->cancels; });
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 10), 10, 0);
    // Starts the source for the first time, as dispatch_resume does in the other tests.
    dispatch_activate(timer);
    // Deadlines at 10, 20 and 30 give the three events.
    testing_::advanceClock(30);
    dispatch_source_cancel(timer);
    // Cancelling only queues the cancel handler, so its count is not reliable before the queue has
    // been emptied.
    settle();
    EXPECT_EQ(counter.events, 3);
    EXPECT_EQ(counter.cancels, 1);
    dispatch_release(timer);
}

TEST_F(DispatchTimer, AfterRunsOnceAtItsTime) {
    std::vector<std::uint64_t> times;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 250 * NSEC_PER_MSEC), queue,
                   [&] { times.push_back(testing_::hostTimeNanoseconds()); });
    // If this block ever ran, it would add a 0 and break the comparison of times.
    dispatch_after(DISPATCH_TIME_FOREVER, queue, [&] { times.push_back(0); });
    int calls = 0;
    dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 100), queue, &calls,
                     [](void* context) { ++*static_cast<int*>(context); });
    // One millisecond short of the first block's deadline, though well past the 100 ns of the
    // function version.
    testing_::advanceClock(249 * NSEC_PER_MSEC);
    EXPECT_TRUE(times.empty());
    // The clock ends at 1249 ms, but the block records 250 ms, because it runs while the clock
    // stands at its deadline.
    testing_::advanceClock(NSEC_PER_SEC);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{start + 250 * NSEC_PER_MSEC}));
    EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTimer, AdvancingFromInsideTheTimersQueueRunsTheHandlerThere) {
    std::vector<std::uint64_t> times;
    dispatch_source_t timer = recordingTimer(queue, times);
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 10), 10, 0);
    dispatch_resume(timer);
    // The timer's queue is busy with this very block, so a handler queued behind it could not
    // finish while advanceClock waits. Both calls therefore run inside the block, and no settle is
    // needed after the sync.
    dispatch_sync(queue, [] { testing_::advanceClock(20); });
    EXPECT_EQ(times, (std::vector<std::uint64_t>{start + 10, start + 20}));
    dispatch_source_cancel(timer);
    dispatch_release(timer);
}

TEST_F(DispatchTimer, DataSourcesMergeWhatArrivesBeforeTheHandlerRuns) {
    struct Case {
        const char* name;
        dispatch_source_type_t type;
        std::vector<unsigned long> merged;
        unsigned long expected;
    };
    // Adding gives 2 + 3 + 0 + 5 = 10. With or, 1, 4 and 8 combine to 13, and the repeated 4
    // changes nothing.
    const Case cases[] = {
        {"add", DISPATCH_SOURCE_TYPE_DATA_ADD, {2, 3, 0, 5}, 10},
        {"or", DISPATCH_SOURCE_TYPE_DATA_OR, {1, 4, 4, 8}, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned long> seen;
        dispatch_source_t source = dispatch_source_create(c.type, 0, 0, queue);
        dispatch_source_set_event_handler(
            source, [&seen, source] { seen.push_back(dispatch_source_get_data(source)); });
        for (auto value : c.merged)
            dispatch_source_merge_data(source, value); // inactive: kept for the first resume
        dispatch_resume(source);
        settle();
        EXPECT_EQ(seen, (std::vector<unsigned long>{c.expected}));
        // The values merged before were used up by the first call, so new data on the active
        // source brings a second one.
        dispatch_source_merge_data(source, 1);
        settle();
        EXPECT_EQ(seen.size(), 2u);
        dispatch_source_cancel(source);
        dispatch_release(source);
    }
}

// With the real clock a scheduler thread fires the timer; the test only waits
// on a condition with a generous deadline.
TEST(DispatchTimerRealClock, FiresRepeatedlyAndStopsOnCancel) {
    // Puts the real clock back in place, in case an earlier test used the virtual one.
    testing_::reset();
    dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.real", nullptr);
    std::mutex mutex;
    std::condition_variable fired;
    int fires = 0;
    std::atomic<bool> afterRan{false};
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    dispatch_source_set_event_handler(timer, [&] {
        std::lock_guard lock(mutex);
        // The data is the number of deadlines since the last call, so fires counts deadlines: a
        // call that comes late may add more than 1.
        fires += static_cast<int>(dispatch_source_get_data(timer));
        fired.notify_all();
    });
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC), NSEC_PER_MSEC, 0);
    dispatch_resume(timer);
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_MSEC), queue, [&] {
        std::lock_guard lock(mutex);
        afterRan = true;
        fired.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(fired.wait_for(lock, std::chrono::seconds(10), [&] { return fires >= 5 && afterRan; }));
    }
    dispatch_source_cancel(timer);
    // A handler call may be in progress when the timer is cancelled; it has finished once this
    // returns, and the count read next is final.
    dispatch_sync(queue, [] {});
    int afterCancel = 0;
    {
        std::lock_guard lock(mutex);
        afterCancel = fires;
    }
    // Gives a call queued after the cancel the chance to run and show up in the second reading.
    dispatch_sync(queue, [] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(fires, afterCancel);
    }
    dispatch_release(timer);
    dispatch_release(queue);
}

// A handler may run on the thread that waits for the real clock's deadlines.
// A timer armed meanwhile must still fire on time, also while that handler
// waits for it: the clock is handed to another thread.
struct ArmedInHandlerCase {
    // Shown by SCOPED_TRACE when a check fails, to tell the rows apart.
    const char* name;
    // Arms a timer that calls `fire` on `other`; `prepared` is a timer on
    // `other` that is set but was never resumed.
    void (*arm)(dispatch_queue_t other, std::function<void()> fire, dispatch_source_t prepared);
};

// The two ways of arming a timer from inside a handler. The first creates a new one and ignores
// prepared; the second resumes prepared and ignores other, which is already that timer's queue.
const ArmedInHandlerCase armedInHandlerCases[] = {
    {"dispatch_after",
     [](dispatch_queue_t other, std::function<void()> fire, dispatch_source_t) {
         // The block copies fire, because the parameter is gone once arm has returned and the
         // block runs later.
         dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC), other, [fire] { fire(); });
     }},
    {"a set timer resumed",
     [](dispatch_queue_t, std::function<void()> fire, dispatch_source_t prepared) {
         dispatch_source_set_event_handler(prepared, [fire] { fire(); });
         dispatch_resume(prepared);
     }},
};

TEST(DispatchTimerRealClock, AHandlerCanWaitForATimerArmedInsideIt) {
    for (const auto& row : armedInHandlerCases) {
        SCOPED_TRACE(row.name);
        testing_::reset();
        dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.waiting-handler", nullptr);
        dispatch_queue_t other = dispatch_queue_create("com.ostrel.test.other", nullptr);
        // Set up in advance but not resumed: not armed while the first timer fires.
        dispatch_source_t prepared = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, other);
        // The deadline is fixed here, not at the resume. If it has passed by then, the timer is
        // already due when it is armed.
        dispatch_source_set_timer(prepared, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC),
                                  DISPATCH_TIME_FOREVER, 0);
        std::mutex mutex;
        std::condition_variable changed;
        bool innerFired = false;
        bool outerDone = false;
        bool innerInTime = false;
        dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
        dispatch_source_set_event_handler(timer, [&] {
            // The timer repeats every millisecond; cancelling it first keeps the handler from
            // being called again when this long call ends.
            dispatch_source_cancel(timer); // once
            row.arm(
                other,
                [&] {
                    std::lock_guard lock(mutex);
                    innerFired = true;
                    changed.notify_all();
                },
                prepared);
            // Taken only after arming, so the inner timer may already have fired. That is no loss,
            // since the wait looks at innerFired before it sleeps.
            std::unique_lock lock(mutex);
            // Blocks this thread and its queue for up to ten seconds, releasing the mutex
            // meanwhile. The inner call needs another thread to watch the clock and run the block
            // on the other queue.
            innerInTime = changed.wait_for(lock, std::chrono::seconds(10), [&] { return innerFired; });
            outerDone = true;
            changed.notify_all();
        });
        dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
        dispatch_resume(timer);
        {
            std::unique_lock lock(mutex);
            // Twice the inner limit, so an inner timer that does not fire ends the handler first
            // and is reported through innerInTime.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return outerDone; }));
        }
        EXPECT_TRUE(innerInTime);
        dispatch_source_cancel(prepared);
        // The handlers use locals of this loop by reference, so both queues are emptied before the
        // round ends.
        dispatch_sync(queue, [] {});
        dispatch_sync(other, [] {});
        dispatch_release(prepared);
        dispatch_release(timer);
        dispatch_release(other);
        dispatch_release(queue);
    }
}

// Whichever thread runs a timer's handler, the handler and the queue's other
// blocks run one at a time, each seeing what the one before wrote.
TEST(DispatchTimerRealClock, HandlersAndBlocksOfTheQueueNeverOverlap) {
    testing_::reset();
    dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.serial", nullptr);
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    long steps = 0; // plain on purpose: only the queue's serial order protects it
    std::mutex mutex;
    std::condition_variable called;
    int handlerCalls = 0;
    auto step = [&] {
        // exchange returns the old value: true means that another step had entered and not yet
        // left.
        if (inside.exchange(true, std::memory_order_acquire))
            overlapped = true;
        ++steps;
        inside.store(false, std::memory_order_release);
    };
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    dispatch_source_set_event_handler(timer, [&] {
        step();
        std::lock_guard lock(mutex);
        ++handlerCalls;
        called.notify_all();
    });
    // Due at once and then every 0.2 ms, so handler calls fall among the 4000 blocks.
    dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 200'000, 0);
    dispatch_resume(timer);
    constexpr int blocksPerThread = 2000;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 2; ++t) {
        submitters.emplace_back([&] {
            for (int block = 0; block < blocksPerThread; ++block)
                dispatch_async(queue, [&] { step(); });
        });
    }
    // After the joins the blocks are all queued, and the sync at the end comes behind them.
    for (auto& submitter : submitters)
        submitter.join();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(10), [&] { return handlerCalls >= 20; }));
    }
    dispatch_source_cancel(timer);
    long total = 0;
    int calls = 0;
    // Reads both counters from a block on the queue, where no handler call can be halfway between
    // its step and its count.
    dispatch_sync(queue, [&] {
        total = steps;
        std::lock_guard lock(mutex);
        calls = handlerCalls;
    });
    EXPECT_FALSE(overlapped);
    // Each block and each handler call makes one step, so 20 handler calls, for example, would
    // give 4020. A lost update from two steps at once would make the total smaller.
    EXPECT_EQ(total, 2 * blocksPerThread + calls);
    dispatch_release(timer);
    dispatch_release(queue);
}

// Timers created, fired, cancelled and released from several threads at once
// while the real clock runs: nothing fires after its cancel, nothing leaks.
TEST(DispatchTimerStress, CreateFireCancelReleaseFromManyThreads) {
    testing_::reset();
    // Starts from zero, so that the same count at the end means that nothing made here is left.
    ASSERT_TRUE(testing_::dispatchObjectsSettleAt(0));
    std::vector<std::thread> threads;
    std::atomic<bool> lateFire{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.timer-stress", nullptr);
            for (int i = 0; i < 50; ++i) {
                // One flag for each timer, shared with its handler, so it stays valid even if a
                // call outlasts this round of the loop.
                auto cancelled = std::make_shared<std::atomic<bool>>(false);
                dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
                dispatch_source_set_event_handler(timer, [cancelled, &lateFire] {
                    if (cancelled->load())
                        lateFire = true;
                });
                dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 100'000, 0);
                dispatch_resume(timer);
                // Even rounds let the queue pass once before the cancel, odd rounds cancel right
                // after the resume, so the cancel meets the timer at different stages.
                if (i % 2 == 0)
                    dispatch_sync(queue, [] {});
                dispatch_source_cancel(timer);
                // A handler call in progress may finish; none may start after this block.
                dispatch_sync(queue, [cancelled] { cancelled->store(true); });
                dispatch_release(timer);
            }
            dispatch_sync(queue, [] {});
            dispatch_release(queue);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(lateFire);
    // Four queues and 200 timers have been made by now; their workers may still be freeing the
    // last ones, hence the wait.
    EXPECT_TRUE(testing_::dispatchObjectsSettleAt(0));
}

} // namespace
