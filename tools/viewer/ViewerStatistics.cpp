/*
 * Turns received frames into running totals, a report per interval and latency histograms. add()
 * takes each frame, updates the totals and the current interval together, and passes a stamped
 * frame on to classify(), whose answer decides whether its latency is sampled. takeInterval()
 * hands out the interval and resets it, while summary() reads the totals and resets nothing.
 * Frames have to be added in delivery order, because stalls, repeats and losses come from
 * comparison with what came before.
 */
#include "ViewerStatistics.hpp"

namespace ostrel::tools {
namespace {

double milliseconds(HostNanoseconds nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

} // namespace

const char* deliveryName(Delivery delivery) {
    switch (delivery) {
    case Delivery::unstamped:
        return "unstamped";
    case Delivery::first:
        return "first";
    case Delivery::repeat:
        return "repeat";
    case Delivery::older:
        return "older";
    }
    return "";
}

std::optional<Percentiles> percentilesInMilliseconds(const LatencyHistogram& histogram) {
    if (histogram.count() == 0)
        return std::nullopt;
    // The dereferences rely on the count check above.
    return Percentiles{milliseconds(*histogram.percentile(50)), milliseconds(*histogram.percentile(90)),
                       milliseconds(*histogram.percentile(99)), milliseconds(*histogram.maximum())};
}

ViewerStatistics::ViewerStatistics(HostNanoseconds framePeriod, HostNanoseconds start)
    : framePeriod(framePeriod), intervalStart(start) {}

FrameVerdict ViewerStatistics::add(const ReceivedFrame& frame) {
    ++frames;
    ++interval.frames;
    if (frame.black) {
        ++black;
        ++interval.black;
    }
    // Compared before lastDelivery is overwritten below. With a period of 33 ms a gap of 66 ms is
    // no stall and 67 ms is one; a longer gap still counts once.
    if (lastDelivery && frame.deliveryTime - *lastDelivery > 2 * framePeriod) {
        ++stalls;
        ++interval.stalls;
    }
    if (!firstDelivery)
        firstDelivery = frame.deliveryTime;
    lastDelivery = frame.deliveryTime;
    deliveryDelays.add(frame.deliveryTime - frame.presentationTime);
    FrameVerdict verdict;
    // Only the last picture's hash is kept, so hashes A, A, B, A give three distinct frames.
    if (frame.hash && !frame.black && frame.hash != lastPictureHash) {
        ++distinctFrames;
        lastPictureHash = frame.hash;
        verdict.distinct = true;
    }
    if (!frame.stamp)
        return verdict;
    ++stampedFrames;
    verdict.delivery = classify(*frame.stamp);
    // A repeat or older frame would measure the age of a picture already sampled.
    if (verdict.delivery == Delivery::first) {
        const HostNanoseconds latency =
            frame.deliveryTime - static_cast<HostNanoseconds>(frame.stamp->hostTime);
        latencies.add(latency);
        intervalLatencies.add(latency);
    }
    return verdict;
}

Delivery ViewerStatistics::classify(const FrameStamp& stamp) {
    if (lastStamp && stamp == *lastStamp) {
        ++repeats;
        return Delivery::repeat;
    }
    // An older stamp does not replace lastStamp, so stamps A, B, A, B give first, first, older,
    // repeat.
    if (lastStamp && stamp.hostTime < lastStamp->hostTime) {
        ++olderFrames;
        return Delivery::older;
    }
    // Nothing is known lost before the first stamp seen: the source may have
    // started long before the viewer. A later stamp with a sequence at or
    // below the previous one comes from a new run of the source, whose
    // sequence starts again at 1.
    if (lastStamp) {
        // From sequence 7 to 10, 8 is expected and 2 frames are lost; from 500 to 3, 1 is expected
        // and again 2 are lost. The check below keeps the unsigned subtraction from wrapping on a
        // sequence of 0.
        const std::uint64_t expected = stamp.sequence > lastStamp->sequence ? lastStamp->sequence + 1 : 1;
        if (stamp.sequence > expected)
            framesLost += stamp.sequence - expected;
    }
    ++distinctStampedFrames;
    lastStamp = stamp;
    return Delivery::first;
}

IntervalReport ViewerStatistics::takeInterval(HostNanoseconds now) {
    IntervalReport report = interval;
    const HostNanoseconds length = now - intervalStart;
    // 45 frames in 1.5 s give 30; an empty or negative length gives 0 instead of a division by
    // zero.
    report.framesPerSecond =
        length > 0 ? static_cast<double>(report.frames) * 1e9 / static_cast<double>(length) : 0;
    if (const auto p50 = intervalLatencies.percentile(50))
        report.latencyP50Milliseconds = milliseconds(*p50);
    interval = {};
    intervalLatencies.clear();
    intervalStart = now;
    return report;
}

// The rate counts gaps, not frames: 31 frames with 1 s between first and last give 30.
Summary ViewerStatistics::summary() const {
    Summary summary;
    summary.frames = frames;
    // The rate between the first and the last delivery, so that the wait for
    // the device before the first frame does not count.
    if (frames >= 2 && *lastDelivery > *firstDelivery)
        summary.framesPerSecond =
            static_cast<double>(frames - 1) * 1e9 / static_cast<double>(*lastDelivery - *firstDelivery);
    summary.black = black;
    summary.distinctFrames = distinctFrames;
    summary.stampedFrames = stampedFrames;
    summary.distinctStampedFrames = distinctStampedFrames;
    summary.repeats = repeats;
    summary.olderFrames = olderFrames;
    summary.stalls = stalls;
    summary.framesLost = framesLost;
    // Stays empty when no stamped frame was a first delivery.
    summary.latency = percentilesInMilliseconds(latencies);
    summary.deliveryDelay = percentilesInMilliseconds(deliveryDelays);
    summary.changedAfterReceipt = changedAfterReceipt;
    summary.deviceRestarts = deviceRestarts;
    return summary;
}

} // namespace ostrel::tools
