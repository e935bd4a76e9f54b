/*
 * Feeds hand-made deliveries to ViewerStatistics and checks how each is judged and what the
 * totals, latencies, rates and intervals come to. Times are plain nanosecond numbers, so no test
 * waits or depends on a clock. In the table tests a row becomes a ReceivedFrame, add() returns the
 * verdict on it, and summary() is compared with the expected counts at the end. The order of the
 * rows matters, because a delivery is judged against those before it, and each case therefore gets
 * its own ViewerStatistics.
 */
#include <ViewerStatistics.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

constexpr HostNanoseconds millisecond = 1'000'000;
constexpr HostNanoseconds period = 33'333'333; // 1/30 s

// A delivery in a table: at `tick` frame periods, presented `delay`
// nanoseconds before it, with the stamp (sequence, written at tick
// `writtenAt`) when sequence is not 0.
struct Step {
    // Fractions place a delivery just past a limit: 5.01 comes 2.01 periods after tick 3.
    double tick;
    std::uint64_t sequence = 0;
    double writtenAt = 0;
    bool black = false;
    HostNanoseconds delay = 0;
};

// A stamped frame's pixels follow from its stamp, so its hash does too; all
// black frames look alike.
constexpr std::uint64_t blackHash = 0xB1AC;

ReceivedFrame received(const Step& step) {
    ReceivedFrame frame;
    // Whole ticks stay exact: ticks 1 and 3 give 33'333'333 and 99'999'999 ns, precisely two
    // periods apart, which the stall limit case relies on.
    frame.deliveryTime = static_cast<HostNanoseconds>(step.tick * period);
    frame.presentationTime = frame.deliveryTime - step.delay;
    frame.black = step.black;
    if (step.black)
        frame.hash = blackHash;
    if (step.sequence != 0) {
        frame.stamp = FrameStamp{step.sequence, static_cast<std::uint64_t>(step.writtenAt * period)};
        // A repeat has the same sequence and written time and so the same hash, while the same
        // number from another run differs by its time. Sequence 1 written at tick 0.5 gives
        // 1'000'003 + 16'666'666 = 17'666'669.
        frame.hash = step.sequence * 1'000'003 + frame.stamp->hostTime;
    }
    return frame;
}

// What a scenario must count, in this order in the tables. `distinct`
// counts stamps' first deliveries; by hash, a frame from the past is a new
// picture too.
struct Counts {
    std::uint64_t distinct, repeats, older, stalls, lost, black;
};

struct ScenarioCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<Delivery> deliveries;
    Counts expected;
};

TEST(ViewerStatisticsTest, Scenarios) {
    using enum Delivery;
    // A lower sequence number can mean two things, told apart by the written time. 1 after 7 was
    // written later (tick 1.5 against 0.5), so it opens a new run and is a first delivery. 4 after
    // 5 was written earlier (0.5 against 0.9), so it is older.
    const ScenarioCase cases[] = {
        {"black before the first frame",
         {{1, 0, 0, true}, {2, 0, 0, true}},
         {unstamped, unstamped},
         {0, 0, 0, 0, 0, 2}},
        {"every frame once",
         {{1, 1, 0.5}, {2, 2, 1.5}, {3, 3, 2.5}},
         {first, first, first},
         {3, 0, 0, 0, 0, 0}},
        {"newest frame sent again at later ticks",
         {{1, 1, 0.5}, {2, 1, 0.5}, {3, 1, 0.5}, {4, 2, 3.5}},
         {first, repeat, repeat, first},
         {2, 2, 0, 0, 0, 0}},
        {"gap in the sequence counts the frames lost",
         {{1, 1, 0.5}, {2, 4, 1.5}, {3, 5, 2.5}},
         {first, first, first},
         {3, 0, 0, 0, 2, 0}},
        {"first stamp seen late loses nothing",
         {{1, 50, 0.5}, {2, 51, 1.5}},
         {first, first},
         {2, 0, 0, 0, 0, 0}},
        {"a new run of the source starts again at 1",
         {{1, 7, 0.5}, {2, 1, 1.5}, {3, 3, 2.5}},
         {first, first, first},
         {3, 0, 0, 0, 1, 0}},
        {"a frame from the past",
         {{1, 5, 0.9}, {2, 4, 0.5}, {3, 6, 2.5}},
         {first, older, first},
         {2, 0, 1, 0, 0, 0}},
        {"two periods apart is no stall, more is",
         {{1, 1, 0.5}, {3, 2, 2.5}, {5.01, 3, 4.5}, {12, 4, 11.5}},
         {first, first, first, first},
         {4, 0, 0, 2, 0, 0}},
        {"black frames after the last one",
         {{1, 1, 0.5}, {2, 1, 0.5}, {17, 0, 0, true}},
         {first, repeat, unstamped},
         {1, 1, 0, 1, 0, 1}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ViewerStatistics statistics(period, 0);
        std::vector<Delivery> deliveries;
        std::uint64_t stamped = 0;
        for (const Step& step : test.steps) {
            deliveries.push_back(statistics.add(received(step)).delivery);
            // Repeats and older frames carry stamps as well: the case that sends the newest frame
            // again has 4 stamped frames but 2 distinct ones.
            stamped += step.sequence != 0 ? 1 : 0;
        }
        EXPECT_EQ(deliveries, test.deliveries);
        const Summary summary = statistics.summary();
        EXPECT_EQ(summary.frames, test.steps.size());
        EXPECT_EQ(summary.distinctStampedFrames, test.expected.distinct);
        // An older frame looks different from the picture before it and so counts as a new one: 5,
        // 4, 6 makes three distinct pictures from two first deliveries.
        EXPECT_EQ(summary.distinctFrames, test.expected.distinct + test.expected.older);
        EXPECT_EQ(summary.stampedFrames, stamped);
        EXPECT_EQ(summary.repeats, test.expected.repeats);
        EXPECT_EQ(summary.olderFrames, test.expected.older);
        // Deliveries at ticks 1, 3, 5.01 and 12 are 2, 2.01 and 6.99 periods apart, which makes
        // two stalls. Black frames end a gap like others: from tick 2 to 17 is one stall.
        EXPECT_EQ(summary.stalls, test.expected.stalls);
        // The numbers skipped within a run: 1 to 4 loses two. An older frame does not move the
        // count back, so 6 after 5 and 4 loses none.
        EXPECT_EQ(summary.framesLost, test.expected.lost);
        EXPECT_EQ(summary.black, test.expected.black);
    }
}

// A host's own frames carry no stamp: a new picture is one whose hash
// differs from the last new picture's, black frames aside.
TEST(ViewerStatisticsTest, NewPicturesAreToldByTheirHash) {
    // One frame: its hash (nothing: unreadable), black, and a stamp's sequence (0: none).
    struct Frame {
        std::optional<std::uint64_t> hash;
        bool black = false;
        std::uint64_t sequence = 0;
    };
    // A hash is compared with the last new picture's alone, not with all seen so far: in 1, 2, 1
    // the third is new again. A black frame is not new and does not replace the remembered hash,
    // so in 1, black, 1 the last is a repeat.
    const struct {
        std::string name;
        std::vector<Frame> frames;
        std::vector<bool> distinct;
        std::uint64_t stamped, distinctStamped;
    } cases[] = {
        {"foreign frames, each new", {{1}, {2}, {3}}, {true, true, true}, 0, 0},
        {"the newest sent again", {{1}, {1}, {2}, {2}, {2}}, {true, false, true, false, false}, 0, 0},
        {"the same picture after black is no new one",
         {{1}, {blackHash, true}, {1}, {2}},
         {true, false, false, true},
         0,
         0},
        {"a picture again after another is new", {{1}, {2}, {1}}, {true, true, true}, 0, 0},
        {"unreadable frames are none", {{std::nullopt}, {std::nullopt}}, {false, false}, 0, 0},
        {"only black", {{blackHash, true}, {blackHash, true}}, {false, false}, 0, 0},
        {"stamped and foreign mixed",
         {{10, false, 1}, {10, false, 1}, {11}, {12, false, 2}},
         {true, false, true, true},
         3,
         2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ViewerStatistics statistics(period, 0);
        std::vector<bool> distinct;
        HostNanoseconds at = 0;
        for (const Frame& given : test.frames) {
            ReceivedFrame frame;
            // The time advances first and both fields then take it, so frames come one period
            // apart with no delivery delay.
            frame.deliveryTime = frame.presentationTime = at += period;
            frame.black = given.black;
            frame.hash = given.hash;
            // The sequence serves as the written time too: 1 or 2 ns, well before the first
            // delivery at 33'333'333 ns, so latencies are positive.
            if (given.sequence != 0)
                frame.stamp = FrameStamp{given.sequence, static_cast<std::uint64_t>(given.sequence)};
            distinct.push_back(statistics.add(frame).distinct);
        }
        EXPECT_EQ(distinct, test.distinct);
        const Summary summary = statistics.summary();
        // The total has to agree with the verdicts add() gave one by one.
        EXPECT_EQ(summary.distinctFrames, std::uint64_t(std::count(distinct.begin(), distinct.end(), true)));
        EXPECT_EQ(summary.stampedFrames, test.stamped);
        EXPECT_EQ(summary.distinctStampedFrames, test.distinctStamped);
        // Latency comes from stamps alone.
        EXPECT_EQ(summary.latency.has_value(), test.distinctStamped > 0);
    }
}

TEST(ViewerStatisticsTest, LatencyIsMeasuredAtTheFirstDeliveryOnly) {
    ViewerStatistics statistics(period, 0);
    const HostNanoseconds written = 10 * millisecond;
    auto frame = [&](HostNanoseconds at, std::uint64_t sequence, HostNanoseconds writtenAt) {
        ReceivedFrame f;
        f.deliveryTime = at;
        f.presentationTime = at - millisecond;
        f.stamp = FrameStamp{sequence, static_cast<std::uint64_t>(writtenAt)};
        return f;
    };
    statistics.add(frame(written + 40 * millisecond, 1, written));
    statistics.add(frame(written + 73 * millisecond, 1, written)); // repeat: not a latency
    statistics.add(frame(written + 106 * millisecond, 2, written + 90 * millisecond));
    const Summary summary = statistics.summary();
    ASSERT_TRUE(summary.latency.has_value());
    // The two latencies are 40 ms and 106 - 90 = 16 ms, and the median of two is the lower. Had
    // the repeat counted, the maximum would be 73. The percentile may be off by 0.1 %, while the
    // maximum is exact.
    EXPECT_NEAR(summary.latency->p50, 16, 16 * 0.001);
    EXPECT_DOUBLE_EQ(summary.latency->max, 40);
    // The delivery delay is measured on every sample buffer.
    ASSERT_TRUE(summary.deliveryDelay.has_value());
    EXPECT_NEAR(summary.deliveryDelay->p50, 1, 0.001);
    EXPECT_DOUBLE_EQ(summary.deliveryDelay->max, 1);
}

TEST(ViewerStatisticsTest, WithoutFramesThereAreNoPercentilesAndNoRate) {
    ViewerStatistics statistics(period, 0);
    const Summary summary = statistics.summary();
    EXPECT_EQ(summary.frames, 0u);
    // With no deliveries there is no time span to divide by, and the rate is 0 instead of a
    // division by zero.
    EXPECT_EQ(summary.framesPerSecond, 0);
    EXPECT_FALSE(summary.latency.has_value());
    EXPECT_FALSE(summary.deliveryDelay.has_value());
}

TEST(ViewerStatisticsTest, RateIsMeasuredFromTheFirstToTheLastDelivery) {
    ViewerStatistics statistics(period, 0);
    // 31 frames 1/30 s apart, the first one 5 s after the start.
    for (int i = 0; i <= 30; ++i) {
        ReceivedFrame frame;
        // Multiplying before dividing keeps rounding from adding up: frame 30 lies exactly 1 s
        // after frame 0.
        frame.deliveryTime = 5'000 * millisecond + i * 1'000 * millisecond / 30;
        frame.presentationTime = frame.deliveryTime;
        frame.black = true;
        statistics.add(frame);
    }
    // 31 deliveries have 30 gaps in 1 s, hence 30. Counting from time 0 would give about 5.
    EXPECT_NEAR(statistics.summary().framesPerSecond, 30.0, 1e-6);
}

TEST(ViewerStatisticsTest, IntervalsCountTheirOwnFramesAndStartAfresh) {
    const HostNanoseconds second = 1'000 * millisecond;
    ViewerStatistics statistics(period, 0);
    auto add = [&](HostNanoseconds at, std::uint64_t sequence, bool black) {
        ReceivedFrame frame;
        frame.deliveryTime = at;
        frame.presentationTime = at;
        frame.black = black;
        if (sequence != 0)
            frame.stamp = FrameStamp{sequence, static_cast<std::uint64_t>(at - 20 * millisecond)};
        statistics.add(frame);
    };
    add(100 * millisecond, 0, true);
    add(133 * millisecond, 1, false);
    add(166 * millisecond, 2, false);
    const IntervalReport firstSecond = statistics.takeInterval(second);
    EXPECT_EQ(firstSecond.frames, 3u);
    // An interval's rate is divided by its full length, here 1 s from the start at 0, not by the
    // 66 ms between its first and last delivery.
    EXPECT_DOUBLE_EQ(firstSecond.framesPerSecond, 3.0);
    EXPECT_EQ(firstSecond.black, 1u);
    // The first delivery comes 100 ms after the start, more than two periods, but with none before
    // it there is no gap to judge.
    EXPECT_EQ(firstSecond.stalls, 0u);
    ASSERT_TRUE(firstSecond.latencyP50Milliseconds.has_value());
    EXPECT_NEAR(*firstSecond.latencyP50Milliseconds, 20, 20 * 0.001);

    add(second + 900 * millisecond, 0, true); // a stall: far from the last delivery
    const IntervalReport secondSecond = statistics.takeInterval(2 * second);
    EXPECT_EQ(secondSecond.frames, 1u);
    // The last delivery is remembered across takeInterval: from 166 ms to 1'900 ms is a stall,
    // counted in the interval where it ends.
    EXPECT_EQ(secondSecond.stalls, 1u);
    // The first interval's latencies are gone, and a black frame without a stamp adds none.
    EXPECT_FALSE(secondSecond.latencyP50Milliseconds.has_value());

    // The argument is the interval's end on the same time line, not its length: this one runs from
    // 2 s to 2.5 s.
    const IntervalReport halfSecond = statistics.takeInterval(2 * second + 500 * millisecond);
    EXPECT_EQ(halfSecond.frames, 0u);
    EXPECT_EQ(halfSecond.framesPerSecond, 0);
}

} // namespace
} // namespace ostrel::tools
