/*
 * Measures a recording frame by frame and turns the totals into a JSON object. add() updates level
 * and silence, then, for stereo only, feeds the beep detector and slides a window over the latest
 * frames to look for markers. A marker found goes to heard(), which puts its delay into the
 * histogram and the two bounded lists that json() reads. Positions come from the count of frames
 * added, so gaps have to be added as silence for later times to stay right.
 */
#include "RecordingSummary.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::tools {

using nlohmann::json;

namespace {

// Works on a copy, since nth_element reorders it. An even count gives the upper middle value: {4,
// 1, 3, 2} gives 3.
std::int64_t median(std::vector<std::int64_t> values) {
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

} // namespace

RecordingSummary::RecordingSummary(std::uint32_t channels, double sampleRate, double firstSampleTime,
                                   MarkerReport report, BeepReport beepReport)
    : channels_(channels), window_(5 * sampleRate), firstSampleTime_(firstSampleTime),
      report_(std::move(report)), beepReport_(std::move(beepReport)), beepDetector_(sampleRate) {
    // Neither list reallocates while samples arrive, as heard() holds both to windowMarkers
    // entries.
    firstWindow_.reserve(windowMarkers);
    latest_.reserve(windowMarkers);
}

void RecordingSummary::add(const float* frames, std::uint64_t count, std::uint64_t arrival) {
    for (std::uint64_t frame = 0; frame < count; ++frame) {
        const float* at = frames + frame * channels_;
        bool silent = true;
        for (std::uint32_t c = 0; c < channels_; ++c) {
            silent = silent && at[c] == 0.0f;
            peak_ = std::max(peak_, std::fabs(at[c]));
            squares_ += double(at[c]) * at[c];
        }
        silentFrames_ += silent ? 1 : 0;
        ++frames_;
        if (channels_ != 2)
            continue;
        // frames_ already counts this frame, so its index is one less.
        if (const auto onset = beepDetector_.add(at[0], at[1], frames_ - 1, arrival)) {
            ++beeps_;
            if (beepReport_)
                beepReport_({onset->index, firstSampleTime_ + double(onset->index), onset->arrival});
        }
        // A marker is read once its last frame is in: `recent_` holds the
        // latest AudioMarker::frames frames.
        if (recentFrames_ == AudioMarker::frames) {
            // The oldest frame leaves, two samples and one arrival, which keeps both arrays in
            // step and frees the last place.
            std::copy(recent_.begin() + 2, recent_.end(), recent_.begin());
            std::copy(recentArrivals_.begin() + 1, recentArrivals_.end(), recentArrivals_.begin());
            --recentFrames_;
        }
        recent_[2 * recentFrames_] = at[0];
        recent_[2 * recentFrames_ + 1] = at[1];
        recentArrivals_[recentFrames_] = arrival;
        // The window's first frame lies AudioMarker::frames back: were a marker 4 frames long, one
        // completed at frames_ = 10 would start at index 6.
        if (++recentFrames_ == AudioMarker::frames)
            if (const auto marker = AudioMarker::read(recent_.data()))
                heard(*marker, frames_ - AudioMarker::frames, recentArrivals_[0]);
    }
}

void RecordingSummary::heard(const AudioMarker& marker, std::uint64_t index, std::uint64_t arrival) {
    // Cast before subtracting, so that a marker stamped after its arrival gives a negative delay
    // (100 less 150 is -50) instead of a huge unsigned one.
    const MarkerHeard heard{marker, index, firstSampleTime_ + double(index),
                            static_cast<std::int64_t>(arrival) - static_cast<std::int64_t>(marker.hostTime)};
    // The first marker seeds both extremes; otherwise their initial zeros would count as delays.
    if (markers_++ == 0) {
        minimumDelay_ = maximumDelay_ = heard.delayNanoseconds;
        firstMarkerTime_ = heard.inputSampleTime;
        firstMarkerPosition_ = marker.position;
    }
    minimumDelay_ = std::min(minimumDelay_, heard.delayNanoseconds);
    maximumDelay_ = std::max(maximumDelay_, heard.delayNanoseconds);
    delays_.add(heard.delayNanoseconds);
    if (firstWindow_.size() < windowMarkers && heard.inputSampleTime < firstMarkerTime_ + window_)
        firstWindow_.push_back(heard.delayNanoseconds);
    if (latest_.size() < windowMarkers)
        latest_.emplace_back(heard.inputSampleTime, heard.delayNanoseconds);
    else
        latest_[latestNext_] = {heard.inputSampleTime, heard.delayNanoseconds};
    // Advances while the list fills too, so it is back at 0, the oldest entry, when overwriting
    // begins.
    latestNext_ = (latestNext_ + 1) % windowMarkers;
    if (report_)
        report_(heard);
}

double RecordingSummary::rms() const {
    const double samples = double(frames_) * channels_;
    return samples == 0 ? 0.0 : std::sqrt(squares_ / samples);
}

json RecordingSummary::json(std::uint64_t cyclesMissed) const {
    // Spelled out because the member function json hides the alias here.
    nlohmann::json line = {{"frames", frames_}, {"silentFrames", silentFrames_}, {"peak", peak_},
                           {"rms", rms()},      {"cyclesMissed", cyclesMissed},  {"markers", markers_},
                           {"beeps", beeps_}};
    if (markers_ == 0)
        return line;
    double end = firstMarkerTime_;
    // Once entries are overwritten the list is no longer in time order, so the latest time is
    // searched for. At 48000 Hz, an end of 480000 keeps markers after 240000.
    for (const auto& [time, delay] : latest_)
        end = std::max(end, time);
    std::vector<std::int64_t> last;
    for (const auto& [time, delay] : latest_)
        if (time > end - window_)
            last.push_back(delay);
    // A bucket's lower bound can lie below the exact minimum; clamping keeps min <= median <= max.
    const std::int64_t middle =
        std::clamp<std::int64_t>(delays_.percentile(50).value_or(0), minimumDelay_, maximumDelay_);
    line["delayNanoseconds"] = {{"min", minimumDelay_},
                                {"median", middle},
                                {"max", maximumDelay_},
                                {"firstFiveSecondsMedian", median(firstWindow_)},
                                {"lastFiveSecondsMedian", median(last)}};
    line["firstMarker"] = {{"position", firstMarkerPosition_}, {"inputSampleTime", firstMarkerTime_}};
    return line;
}

} // namespace ostrel::tools
