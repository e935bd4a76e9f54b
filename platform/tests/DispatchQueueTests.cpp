/*
 * Checks the rules of serial dispatch queues: order, exclusion, synchronous calls, attributes,
 * suspension and lifetime. Work usually goes in with dispatch_async, and an empty dispatch_sync
 * then serves as the barrier: once it returns, the blocks queued before it have run and their
 * results can be read without a lock. Where the queue has already been released, a condition
 * variable takes the place of that barrier. The stress tests add several producers and nested
 * waits, and misuse is checked in child processes.
 */
#include "DispatchTestSupport.hpp"

#include <OstrelPlatform/Testing.hpp>
#include <dispatch/dispatch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testing_ = ostrel::platform::testing;

namespace {

// Catches two blocks of one serial queue running at the same time.
struct OverlapDetector {
    // Number of blocks between enter and leave; on a serial queue it goes from 0 to 1 and back.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    void enter() {
        // fetch_add returns the count before the addition, so a block that enters alone sees 0 and
        // a second one sees 1. The flag is not cleared again, so one overlap among thousands of
        // blocks is enough to fail the test.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
    }
    void leave() { inside.fetch_sub(1); }
};

TEST(DispatchQueue, RunsBlocksOneAtATimeInSubmissionOrderOffTheCallingThread) {
    dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.order", DISPATCH_QUEUE_SERIAL);
    // A plain vector is enough: the queue's blocks append to it one at a time, and the test reads
    // it after the sync below.
    std::vector<int> order;
    OverlapDetector detector;
    std::atomic<bool> ranOnCaller{false};
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 2000; ++i) {
        dispatch_async(queue, [&, i] {
            detector.enter();
            if (std::this_thread::get_id() == caller)
                ranOnCaller = true;
            order.push_back(i);
            detector.leave();
        });
    }
    dispatch_sync(queue, [] {});
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(detector.overlapped);
    EXPECT_FALSE(ranOnCaller);
    dispatch_release(queue);
}

TEST(DispatchQueue, SyncWaitsForTheBlockAndRunsItOnTheQueue) {
    dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.sync", nullptr);
    std::string labelInside;
    int value = 0;
    // Together with the multiplication below this shows the order: 1 * 10 gives 10, while the
    // reverse would give 0 * 10 and then 1.
    dispatch_async(queue, [&] { value = 1; });
    dispatch_sync(queue, [&] {
        value *= 10; // runs after the earlier block
        labelInside = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
        dispatch_assert_queue(queue);
    });
    EXPECT_EQ(value, 10);
    EXPECT_EQ(labelInside, "com.ostrel.test.sync");

    struct Context {
        int calls = 0;
        dispatch_queue_t queue;
    } context{0, queue};
    dispatch_sync_f(queue, &context, [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        ++c->calls;
        dispatch_assert_queue(c->queue);
    });
    // The queue gets a bare pointer to a local here, so the sync that follows must finish before
    // context goes out of scope.
    dispatch_async_f(queue, &context, [](void* raw) { ++static_cast<Context*>(raw)->calls; });
    dispatch_sync(queue, [] {});
    EXPECT_EQ(context.calls, 2);
    // Between blocks the test's own thread does not count as being on the queue.
    dispatch_assert_queue_not(queue);
    dispatch_release(queue);
}

TEST(DispatchQueue, LabelAndQualityOfServiceComeFromTheAttributes) {
    struct Case {
        const char* name;
        qos_class_t qos;
        int relativePriority;
        bool valid;
    };
    // The priorities sit at the edges of the accepted range: 0 and -15 are valid, 1 and -16 are
    // refused with a null attribute.
    const Case cases[] = {
        {"user interactive", QOS_CLASS_USER_INTERACTIVE, 0, true},
        {"utility, lowered", QOS_CLASS_UTILITY, -15, true},
        {"background", QOS_CLASS_BACKGROUND, -3, true},
        {"priority above 0", QOS_CLASS_DEFAULT, 1, false},
        {"priority below the minimum", QOS_CLASS_DEFAULT, -16, false},
        {"unknown class", 0x22, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dispatch_queue_attr_t attr =
            dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, c.qos, c.relativePriority);
        if (!c.valid) {
            EXPECT_EQ(attr, nullptr);
            continue;
        }
        ASSERT_NE(attr, nullptr);
        // Equal arguments give the same pointer, and null stands for a serial queue just as the
        // constant does. The attributes are shared, so the test does not release them.
        EXPECT_EQ(attr, dispatch_queue_attr_make_with_qos_class(nullptr, c.qos,
                                                                c.relativePriority)); // immortal, shared
        std::string label = std::string("com.ostrel.test.") + c.name;
        dispatch_queue_t queue = dispatch_queue_create(label.c_str(), attr);
        label = "changed"; // the queue copied it
        EXPECT_STREQ(dispatch_queue_get_label(queue), (std::string("com.ostrel.test.") + c.name).c_str());
        // No valid row uses 1, so a match below proves that the call wrote the value.
        int relative = 1;
        EXPECT_EQ(dispatch_queue_get_qos_class(queue, &relative), c.qos);
        EXPECT_EQ(relative, c.relativePriority);
        dispatch_release(queue);
    }
    // A null label reads back as an empty string, and without an attribute the class is
    // unspecified.
    dispatch_queue_t plain = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
    EXPECT_STREQ(dispatch_queue_get_label(plain), "");
    EXPECT_EQ(dispatch_queue_get_qos_class(plain, nullptr), QOS_CLASS_UNSPECIFIED);
    dispatch_release(plain);
}

TEST(DispatchQueue, StaysAliveForWaitingBlocksAfterItsLastReleaseAndIsCounted) {
    ASSERT_TRUE(testing_::dispatchObjectsSettleAt(0)); // every suite releases what it made
    dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.released", nullptr);
    EXPECT_EQ(testing_::liveDispatchObjectCount(), 1);
    // Keeps the blocks waiting until the queue is released; otherwise they might have finished
    // before, and the release would prove nothing.
    dispatch_suspend(queue);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
        dispatch_async(queue, [&] { ran.fetch_add(1); });
    // The test waits for the last block on a condition, not on the released queue.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    dispatch_async(queue, [&] {
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    });
    // Has to come before the release, because Dispatch treats the last release of a suspended
    // object as a client error.
    dispatch_resume(queue);
    dispatch_release(queue);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    }
    // The block that set done was queued last on a serial queue, so the three counting blocks are
    // finished by now.
    EXPECT_EQ(ran.load(), 3);
    EXPECT_TRUE(testing_::dispatchObjectsSettleAt(0));
}

TEST(DispatchQueue, SuspendedQueueKeepsItsBlocksUntilResumed) {
    dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.suspend", nullptr);
    std::vector<int> order;
    dispatch_suspend(queue);
    // Suspensions are counted: two of them need two resumes, and the single resume after the
    // blocks are queued is not enough to start them.
    dispatch_suspend(queue);
    for (int i = 0; i < 5; ++i)
        dispatch_async(queue, [&order, i] { order.push_back(i); });
    dispatch_resume(queue);
    // Still suspended once: a probe queue proves other work goes on meanwhile.
    dispatch_queue_t probe = dispatch_queue_create("com.ostrel.test.probe", nullptr);
    dispatch_sync(probe, [] {});
    dispatch_release(probe);
    dispatch_resume(queue);
    dispatch_sync(queue, [] {});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    dispatch_release(queue);
}

TEST(DispatchQueue, ClientBugsEndTheProcessLikeThePlatform) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each of these statements runs in a child process that ends inside it, so the queues they
    // create do not appear in this process's object count.
    EXPECT_DEATH(
        {
            dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.overresume", nullptr);
            dispatch_resume(queue);
        },
        "Over-resume");
    EXPECT_DEATH(
        {
            dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.self", nullptr);
            dispatch_sync(queue, [queue] { dispatch_sync(queue, [] {}); });
        },
        "dispatch_sync called on queue already owned by current thread");
    EXPECT_DEATH(
        {
            dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.assert", nullptr);
            dispatch_assert_queue(queue);
        },
        "expected to execute");
}

TEST(DispatchQueue, OnceRunsOnceAcrossThreads) {
    // The predicate has to be zero before its first use. Eight threads race for it, and the count
    // shows that one of them ran the block.
    dispatch_once_t once = 0;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { dispatch_once(&once, [&] { calls.fetch_add(1); }); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(calls.load(), 1);
}

// Many producers on many queues, each producer mixing async and sync: every
// queue sees each producer's blocks in that producer's order and never two at once.
TEST(DispatchQueueStress, ProducersOnSeveralQueuesKeepPerProducerOrder) {
    constexpr int queues = 4, producers = 6, blocksPerProducer = 400;
    struct Target {
        dispatch_queue_t queue;
        OverlapDetector detector;
        // For each producer the number of its latest block seen on this queue. It starts at -1 so
        // that block 0 counts as in order, and the queue's serial execution alone protects it.
        std::vector<int> last = std::vector<int>(producers, -1);
        bool outOfOrder = false;
    };
    // Built at full size and not grown later: blocks hold references to its elements, and the
    // atomics inside cannot be moved.
    std::vector<Target> targets(queues);
    for (int q = 0; q < queues; ++q)
        targets[static_cast<std::size_t>(q)].queue = dispatch_queue_create("com.ostrel.test.stress", nullptr);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            // A fixed seed for each producer repeats the same choice of queues in every run; only
            // the threads' timing varies.
            std::mt19937 random(1234u + static_cast<unsigned>(p));
            for (int n = 0; n < blocksPerProducer; ++n) {
                Target& target = targets[random() % queues];
                auto block = [&target, p, n] {
                    target.detector.enter();
                    // One queue gets only some of a producer's numbers, such as 0, 3 and 7, so the
                    // check asks for rising numbers and accepts gaps.
                    if (target.last[static_cast<std::size_t>(p)] >= n)
                        target.outOfOrder = true;
                    target.last[static_cast<std::size_t>(p)] = n;
                    target.detector.leave();
                };
                if (random() % 4 == 0)
                    dispatch_sync(target.queue, block);
                else
                    dispatch_async(target.queue, block);
            }
        });
    }
    // Nothing is submitted after the joins, so one empty sync on each queue then waits for the
    // whole of its work.
    for (auto& thread : threads)
        thread.join();
    for (auto& target : targets) {
        dispatch_sync(target.queue, [] {});
        EXPECT_FALSE(target.detector.overlapped);
        EXPECT_FALSE(target.outOfOrder);
        dispatch_release(target.queue);
    }
}

// A block of one queue waits synchronously on another, whose block waits on
// a third: the pool must not run out of threads for the inner queues.
TEST(DispatchQueueStress, NestedSyncAcrossQueuesCompletes) {
    dispatch_queue_t a = dispatch_queue_create("com.ostrel.test.a", nullptr);
    dispatch_queue_t b = dispatch_queue_create("com.ostrel.test.b", nullptr);
    dispatch_queue_t c = dispatch_queue_create("com.ostrel.test.c", nullptr);
    std::atomic<int> innermost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads enter the queues in the same order, a then b then c, so no two can wait for
        // each other in a circle. Four threads with 100 rounds each give the 400 counted at the
        // end.
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                dispatch_sync(
                    a, [&] { dispatch_sync(b, [&] { dispatch_sync(c, [&] { innermost.fetch_add(1); }); }); });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(innermost.load(), 400);
    dispatch_release(a);
    dispatch_release(b);
    dispatch_release(c);
}

// Tests wait for a queue they cannot reach, such as a deliverable's private
// one, by its label: the newest live queue of that label, with the chains of
// blocks that its blocks queue on it in turn.
TEST(DispatchQueue, DrainByLabelWaitsForTheNewestQueueAndWhatItsBlocksQueue) {
    // No live queue has this label yet, so there is nothing to wait for and the result is false.
    EXPECT_FALSE(testing_::drainDispatchQueue("com.ostrel.test.drain"));
    dispatch_queue_t older = dispatch_queue_create("com.ostrel.test.drain", nullptr);
    dispatch_queue_t newer = dispatch_queue_create("com.ostrel.test.drain", nullptr);
    std::atomic<bool> olderRan{false};
    // Suspended, its block cannot run by chance during the drain, so olderRan tells which queue
    // was meant.
    dispatch_suspend(older);
    dispatch_async(older, [&] { olderRan = true; });

    // A chain of 20 blocks, each queueing the next on its own queue.
    std::atomic<int> links{0};
    // Must be a std::function, because the block queues itself by name.
    std::function<void()> link = [&] {
        // The count includes the running block: the 20th sees 19 + 1 and queues no more.
        if (links.fetch_add(1) + 1 < 20)
            dispatch_async(newer, link);
    };
    dispatch_async(newer, link);
    // A single empty sync would not do here: a link is queued only while the one before it runs,
    // so the sync could slip in after the first few.
    EXPECT_TRUE(testing_::drainDispatchQueue("com.ostrel.test.drain"));
    EXPECT_EQ(links.load(), 20);
    EXPECT_FALSE(olderRan.load()); // the older queue was not the one drained

    dispatch_resume(older);
    dispatch_sync(older, [] {});
    EXPECT_TRUE(olderRan.load());
    dispatch_release(newer);
    dispatch_release(older);
}

} // namespace
