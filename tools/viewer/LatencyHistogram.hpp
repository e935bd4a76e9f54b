// Durations counted in buckets so that percentiles of a run of any length
// take fixed memory: exact below 2,048 ns, above in 1,024 buckets per power
// of two (a bucket spans under 0.1 % of its values). A percentile answers
// its bucket's lower bound; the maximum is kept exactly. Negative durations
// count as 0.
//
// Used from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::tools {

class LatencyHistogram {
public:
    LatencyHistogram();

    void add(std::int64_t nanoseconds);
    void clear();
    std::uint64_t count() const { return total; }
    std::optional<std::int64_t> maximum() const;
    // Nearest rank: the smallest value with at least p % (0 < p <= 100) of
    // the values at or below it; nothing when empty.
    std::optional<std::int64_t> percentile(double p) const;

private:
    static std::size_t bucketOf(std::uint64_t value);
    static std::uint64_t lowerBound(std::size_t bucket);

    std::vector<std::uint64_t> buckets;
    std::uint64_t total = 0;
    std::int64_t largest = 0;
};

} // namespace ostrel::tools
