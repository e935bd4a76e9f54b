/*
 * Measures a finished recording in one pass and turns the result into a JSON report. First
 * summarize walks the interleaved frames, gathering level, silence and stereo markers; json then
 * derives the delay statistics from the stored markers. The cyclesMissed field is not computed
 * here, so the caller sets it between the two calls.
 */
#include "RecordingSummary.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::tools {

using nlohmann::json;

namespace {

std::int64_t median(std::vector<std::int64_t> values) {
    if (values.empty())
        return 0;
    // Only the middle element has to be in place, so a full sort is not needed, and the by-value
    // parameter may be reordered. An even count gives the upper middle: 3 for 1, 2, 3, 4.
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

} // namespace

RecordingSummary summarize(const std::vector<float>& samples, std::uint32_t channels, double firstSampleTime,
                           const std::function<std::uint64_t(std::uint64_t)>& arrival) {
    RecordingSummary summary;
    summary.frames = channels == 0 ? 0 : samples.size() / channels;
    double squares = 0;
    for (std::uint64_t frame = 0; frame < summary.frames; ++frame) {
        const float* at = samples.data() + frame * channels;
        bool silent = true;
        for (std::uint32_t c = 0; c < channels; ++c) {
            silent = silent && at[c] == 0.0f;
            summary.peak = std::max(summary.peak, std::fabs(at[c]));
            squares += double(at[c]) * at[c];
        }
        summary.silentFrames += silent ? 1 : 0;
        if (channels == 2 && frame + AudioMarker::frames <= summary.frames)
            if (const auto marker = AudioMarker::read(at)) {
                // Both times are made signed before subtracting, so a marker stamped later than
                // its arrival gives a negative delay instead of a huge one.
                const std::int64_t delay =
                    static_cast<std::int64_t>(arrival(frame)) - static_cast<std::int64_t>(marker->hostTime);
                summary.markers.push_back({*marker, frame, firstSampleTime + double(frame), delay});
            }
    }
    if (!samples.empty())
        summary.rms = std::sqrt(squares / double(samples.size()));
    return summary;
}

json RecordingSummary::json(double sampleRate) const {
    nlohmann::json line = {{"frames", frames}, {"silentFrames", silentFrames}, {"peak", peak},
                           {"rms", rms},       {"cyclesMissed", cyclesMissed}, {"markers", markers.size()}};
    // For an empty list minmax_element returns end, which must not be dereferenced below.
    if (markers.empty())
        return line;
    std::vector<std::int64_t> delays, first, last;
    // Five seconds at 48,000 Hz are 240,000 frames. When the markers span less than that, both
    // windows cover all of them and the two medians agree.
    const double window = 5 * sampleRate;
    const double start = markers.front().inputSampleTime, end = markers.back().inputSampleTime;
    for (const auto& heard : markers) {
        delays.push_back(heard.delayNanoseconds);
        if (heard.inputSampleTime < start + window)
            first.push_back(heard.delayNanoseconds);
        if (heard.inputSampleTime > end - window)
            last.push_back(heard.delayNanoseconds);
    }
    const auto [low, high] = std::minmax_element(delays.begin(), delays.end());
    line["delayNanoseconds"] = {{"min", *low},
                                {"median", median(delays)},
                                {"max", *high},
                                {"firstFiveSecondsMedian", median(first)},
                                {"lastFiveSecondsMedian", median(last)}};
    line["firstMarker"] = {{"position", markers.front().marker.position},
                           {"inputSampleTime", markers.front().inputSampleTime}};
    return line;
}

} // namespace ostrel::tools
