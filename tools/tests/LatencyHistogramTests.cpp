/*
 * Checks the latency histogram's percentiles, maximum and clearing, and the conversion of its
 * results to milliseconds. Small values must come back exactly, while large ones may come back
 * slightly low but never high. The helpers build a fresh histogram from a list of values, and an
 * empty histogram must answer with no value rather than 0.
 */
#include <LatencyHistogram.hpp>
#include <ViewerStatistics.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

LatencyHistogram histogramOf(const std::vector<std::int64_t>& values) {
    LatencyHistogram histogram;
    for (std::int64_t value : values)
        histogram.add(value);
    return histogram;
}

// Counts downwards, so a percentile that relied on the order of adding would come out wrong.
std::vector<std::int64_t> oneTo(std::int64_t last) {
    std::vector<std::int64_t> values;
    for (std::int64_t i = last; i >= 1; --i)
        values.push_back(i);
    return values;
}

TEST(LatencyHistogramTest, NearestRankOnExactValues) {
    // The nearest rank is p percent of the count, rounded up. For p90 of ten values that is rank
    // 9; for p99 of ten, 9.9 rounds up to 10; for p50 of four it is rank 2, the lower middle. The
    // negative values are stored as 0, so the sorted list 0, 0, 3 has 0 at rank 2.
    const struct {
        std::string name;
        std::vector<std::int64_t> values;
        double p;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"none", {}, 50, std::nullopt},
        {"one value", {7}, 99, 7},
        {"median of odd count", {5, 1, 3}, 50, 3},
        {"median of even count is the lower middle", {4, 1, 3, 2}, 50, 2},
        {"p90 of ten", oneTo(10), 90, 9},
        {"p99 of ten is the largest", oneTo(10), 99, 10},
        {"p99 of a hundred", oneTo(100), 99, 99},
        {"p100 is the largest", {3, 8, 1}, 100, 8},
        {"the last exact value", {2047}, 50, 2047},
        {"negative values count as 0", {-5, -1, 3}, 50, 0},
        {"repeated values", {9, 9, 9, 9, 1}, 20, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(histogramOf(test.values).percentile(test.p), test.expected);
    }
}

TEST(LatencyHistogramTest, LargeValuesWithinATenthOfAPercentBelow) {
    std::mt19937_64 random(42);
    // An octave k gives values from 2^k up to just below 2^(k+1). They begin at 2048, right after
    // the last exact value, and with k at most 62 they still fit a signed 64-bit integer.
    std::uniform_int_distribution<int> octave(11, 62);
    for (int i = 0; i < 10'000; ++i) {
        const std::int64_t top = std::int64_t{1} << octave(random);
        const std::int64_t value =
            top + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(top));
        const auto answer = histogramOf({value}).percentile(50);
        ASSERT_TRUE(answer.has_value());
        ASSERT_LE(*answer, value);
        // The division drops its remainder: for 2048 the allowance is 2, so the answer must be
        // 2047 or 2048.
        ASSERT_GT(*answer, value - value / 1000) << value;
    }
}

TEST(LatencyHistogramTest, MaximumIsExactAndClearEmpties) {
    LatencyHistogram histogram = histogramOf({123'456'789, 5, 99'999'999});
    // The maximum must be exact even for a value this large, where a percentile may be a little
    // low.
    EXPECT_EQ(histogram.maximum(), 123'456'789);
    EXPECT_EQ(histogram.count(), 3u);
    histogram.clear();
    EXPECT_EQ(histogram.count(), 0u);
    EXPECT_FALSE(histogram.maximum().has_value());
    EXPECT_FALSE(histogram.percentile(50).has_value());
    // A cleared histogram must take new values with no trace of the old ones.
    histogram.add(4);
    EXPECT_EQ(histogram.percentile(50), 4);
}

TEST(LatencyHistogramTest, PercentilesInMilliseconds) {
    EXPECT_FALSE(percentilesInMilliseconds(LatencyHistogram{}).has_value());
    LatencyHistogram histogram;
    for (int i = 1; i <= 200; ++i)
        histogram.add(i * 1'000'000LL);
    const auto result = percentilesInMilliseconds(histogram);
    ASSERT_TRUE(result.has_value());
    // The values are 1 to 200 ms in units of a millionth, so ranks 100, 180 and 198 are 100, 180
    // and 198 ms. The tolerances are a tenth of a percent of each; the maximum needs none.
    EXPECT_NEAR(result->p50, 100, 0.1);
    EXPECT_NEAR(result->p90, 180, 0.18);
    EXPECT_NEAR(result->p99, 198, 0.198);
    EXPECT_DOUBLE_EQ(result->max, 200);
}

} // namespace
} // namespace ostrel::tools
