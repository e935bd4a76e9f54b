// What the viewer learns from the frames it receives: rates, black frames,
// stalls, which pictures were new (by their hash, stamped or not), which
// stamped frames were new and which were repeats, frames lost, and latency. Pure bookkeeping on times given
// to it, so it is tested with tables of deliveries.
//
// Used from one thread (the viewer's main thread).
#pragma once

#include "LatencyHistogram.hpp"

#include <FrameStamp.hpp>

#include <cstdint>
#include <optional>

namespace ostrel::tools {

// Nanoseconds of host time.
using HostNanoseconds = std::int64_t;

// One sample buffer as the viewer received it.
struct ReceivedFrame {
    HostNanoseconds deliveryTime = 0;
    HostNanoseconds presentationTime = 0;
    bool black = false;
    // The pixels' hash; nothing when they could not be read.
    std::optional<std::uint64_t> hash;
    std::optional<FrameStamp> stamp;
};

// How a frame relates to the stamped frames before it. The pipeline sends
// its newest frame again at every tick until a fresh one arrives, so a
// repeat is a frame whose stamp equals the previous stamp.
enum class Delivery {
    unstamped, // black or foreign: no stamp
    first,     // the first delivery of this stamp
    repeat,    // the previous stamp again
    older,     // a stamp written before the previous one: a frame from the past
};

const char* deliveryName(Delivery delivery);

// What one frame added: its stamp's delivery, and whether it is a new
// picture (readable, not black, and with another hash than the last such
// picture). A host's own frames carry no stamp, so only their pixels tell a
// new frame from the camera sending the newest one again.
struct FrameVerdict {
    Delivery delivery = Delivery::unstamped;
    bool distinct = false;
};

// Nearest-rank percentiles (see LatencyHistogram), in milliseconds.
struct Percentiles {
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
};

// Nothing when the histogram is empty.
std::optional<Percentiles> percentilesInMilliseconds(const LatencyHistogram& histogram);

// One second's line.
struct IntervalReport {
    std::uint64_t frames = 0;
    double framesPerSecond = 0;
    std::uint64_t black = 0;
    std::uint64_t stalls = 0;
    std::optional<double> latencyP50Milliseconds;
};

struct Summary {
    std::uint64_t frames = 0;
    double framesPerSecond = 0;
    std::uint64_t black = 0;
    // New pictures by hash, stamped or not (see FrameVerdict).
    std::uint64_t distinctFrames = 0;
    // Frames that carried a stamp, and of them the first deliveries.
    std::uint64_t stampedFrames = 0;
    std::uint64_t distinctStampedFrames = 0;
    std::uint64_t repeats = 0;
    std::uint64_t olderFrames = 0;
    std::uint64_t stalls = 0;
    std::uint64_t framesLost = 0;
    // From the stamp's host time to the first delivery of each distinct frame.
    std::optional<Percentiles> latency;
    // From the presentation time to the delivery of every sample buffer.
    std::optional<Percentiles> deliveryDelay;
    std::uint64_t changedAfterReceipt = 0;
    std::uint64_t deviceRestarts = 0;
};

class ViewerStatistics {
public:
    // A stall is a gap between two deliveries longer than two frame periods.
    ViewerStatistics(HostNanoseconds framePeriod, HostNanoseconds start);

    FrameVerdict add(const ReceivedFrame& frame);
    void addChangedAfterReceipt() { ++changedAfterReceipt; }
    void addDeviceRestart() { ++deviceRestarts; }

    // The line for the time since the previous call (or the start), and a
    // new interval from now.
    IntervalReport takeInterval(HostNanoseconds now);
    Summary summary() const;

private:
    Delivery classify(const FrameStamp& stamp);

    HostNanoseconds framePeriod;
    HostNanoseconds intervalStart;
    std::optional<HostNanoseconds> firstDelivery;
    std::optional<HostNanoseconds> lastDelivery;
    std::optional<FrameStamp> lastStamp;
    // The last new picture's hash: black frames in between leave it, so the
    // newest frame sent again after black is no new picture.
    std::optional<std::uint64_t> lastPictureHash;
    std::uint64_t frames = 0;
    std::uint64_t black = 0;
    std::uint64_t distinctFrames = 0;
    std::uint64_t stampedFrames = 0;
    std::uint64_t distinctStampedFrames = 0;
    std::uint64_t repeats = 0;
    std::uint64_t olderFrames = 0;
    std::uint64_t stalls = 0;
    std::uint64_t framesLost = 0;
    std::uint64_t changedAfterReceipt = 0;
    std::uint64_t deviceRestarts = 0;
    LatencyHistogram latencies;
    LatencyHistogram deliveryDelays;
    IntervalReport interval;
    LatencyHistogram intervalLatencies;
};

} // namespace ostrel::tools
