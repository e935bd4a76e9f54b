/*
 * Counts durations in a fixed table of buckets and answers percentiles by walking it from the
 * smallest. bucketOf() and lowerBound() must stay inverse to each other, as add() uses one and
 * percentile() the other.
 */
#include "LatencyHistogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ostrel::tools {
namespace {

constexpr int subBucketBits = 10;
constexpr std::uint64_t exactBelow = std::uint64_t{2} << subBucketBits; // 2,048
constexpr int firstOctave = subBucketBits + 1;                          // 2^11 = 2,048
constexpr std::size_t octaves = 64 - firstOctave;
// 2,048 exact buckets and 53 octaves of 1,024 make 56,320, enough for any 64-bit value.
constexpr std::size_t bucketCount = exactBelow + octaves * (std::size_t{1} << subBucketBits);

} // namespace

LatencyHistogram::LatencyHistogram() : buckets(bucketCount, 0) {}

// The octave is the highest set bit; the ten bits below it choose the bucket. 5,003 has octave 12
// and sub-bucket 226, giving 2,048 + 1,024 + 226 = 3,298.
std::size_t LatencyHistogram::bucketOf(std::uint64_t value) {
    if (value < exactBelow)
        return static_cast<std::size_t>(value);
    const int octave = std::bit_width(value) - 1; // >= firstOctave
    const std::uint64_t sub = (value >> (octave - subBucketBits)) & ((std::uint64_t{1} << subBucketBits) - 1);
    return exactBelow + static_cast<std::size_t>(octave - firstOctave) * (std::size_t{1} << subBucketBits) +
           static_cast<std::size_t>(sub);
}

// Bucket 3,298 has offset 1,250, so octave 12 and sub-bucket 226: 4,096 + 226 * 4 = 5,000.
std::uint64_t LatencyHistogram::lowerBound(std::size_t bucket) {
    if (bucket < exactBelow)
        return bucket;
    const std::size_t offset = bucket - exactBelow;
    const int octave = firstOctave + static_cast<int>(offset >> subBucketBits);
    const std::uint64_t sub = offset & ((std::size_t{1} << subBucketBits) - 1);
    return (std::uint64_t{1} << octave) | (sub << (octave - subBucketBits));
}

void LatencyHistogram::add(std::int64_t nanoseconds) {
    const std::int64_t value = std::max<std::int64_t>(nanoseconds, 0);
    ++buckets[bucketOf(static_cast<std::uint64_t>(value))];
    largest = total == 0 ? value : std::max(largest, value);
    ++total;
}

void LatencyHistogram::clear() {
    std::fill(buckets.begin(), buckets.end(), 0);
    total = 0;
    largest = 0;
}

std::optional<std::int64_t> LatencyHistogram::maximum() const {
    if (total == 0)
        return std::nullopt;
    return largest;
}

std::optional<std::int64_t> LatencyHistogram::percentile(double p) const {
    if (total == 0)
        return std::nullopt;
    // The 50th percentile of 4 values has rank 2. At least 1, since rank 0 would be met by an
    // empty first bucket.
    const auto rank = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(total))), 1, total);
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < buckets.size(); ++bucket) {
        seen += buckets[bucket];
        if (seen >= rank)
            return std::min(static_cast<std::int64_t>(lowerBound(bucket)), largest);
    }
    return largest;
}

} // namespace ostrel::tools
