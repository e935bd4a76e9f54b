// What a recording holds, as the recorder's final line reports it: frames,
// silent frames, peak and RMS level, the cycles that never came, and the
// markers heard with the delay from their writing to their arrival.
//
// Kept on the fly, block by block as the frames are written, in memory that
// does not grow with the recording's length: the delays of all markers go
// into a histogram (the median is its bucket's lower bound, within 0.1 %;
// minimum and maximum are exact), those of the first five seconds and of
// the last five seconds into bounded lists (exact, of at most
// `windowMarkers` markers each; the last ones kept).
//
// Used from one thread (the recorder's writer thread, then the main thread
// once the writer has finished).
#pragma once

#include "AudioMarker.hpp"
#include "SyncBeep.hpp"

#include <LatencyHistogram.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace ostrel::tools {

// A sync beep found from the level of the samples (SyncBeep.hpp).
struct BeepHeard {
    std::uint64_t index = 0;    // its first loud frame in the recording
    double inputSampleTime = 0; // the device's input sample time of that frame
    std::uint64_t arrival = 0;  // when that frame reached the recorder (host time, ns)
};

struct MarkerHeard {
    AudioMarker marker;
    std::uint64_t index = 0;    // frame index in the recording
    double inputSampleTime = 0; // the device's input sample time of that frame
    std::int64_t delayNanoseconds = 0;
};

class RecordingSummary {
public:
    static constexpr std::size_t windowMarkers = 4096;
    // Called for each marker as it is heard.
    using MarkerReport = std::function<void(const MarkerHeard&)>;
    // Called for each sync beep as it is found.
    using BeepReport = std::function<void(const BeepHeard&)>;

    // `firstSampleTime` is the input sample time of the recording's first frame.
    RecordingSummary(std::uint32_t channels, double sampleRate, double firstSampleTime,
                     MarkerReport report = {}, BeepReport beepReport = {});

    // The next `count` frames (interleaved) and when they reached the
    // recorder (host time, ns): a marker's delay runs to the arrival of
    // its first frame.
    void add(const float* frames, std::uint64_t count, std::uint64_t arrival);

    double firstSampleTime() const { return firstSampleTime_; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t silentFrames() const { return silentFrames_; }
    float peak() const { return peak_; }
    double rms() const;
    std::uint64_t markers() const { return markers_; }
    std::uint64_t beeps() const { return beeps_; }

    // The summary line's fields; `cyclesMissed` is the input's count.
    nlohmann::json json(std::uint64_t cyclesMissed) const;

private:
    void heard(const AudioMarker& marker, std::uint64_t index, std::uint64_t arrival);

    const std::uint32_t channels_;
    const double window_; // five seconds, in frames
    const double firstSampleTime_;
    const MarkerReport report_;
    const BeepReport beepReport_;
    SyncBeepDetector beepDetector_;
    std::uint64_t beeps_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t silentFrames_ = 0;
    float peak_ = 0;
    double squares_ = 0;

    // The last frames seen, for a marker that spans two blocks (stereo only).
    std::array<float, AudioMarker::frames * 2> recent_{};
    std::array<std::uint64_t, AudioMarker::frames> recentArrivals_{};
    std::size_t recentFrames_ = 0;

    std::uint64_t markers_ = 0;
    LatencyHistogram delays_;
    std::int64_t minimumDelay_ = 0;
    std::int64_t maximumDelay_ = 0;
    double firstMarkerTime_ = 0;
    std::uint32_t firstMarkerPosition_ = 0;
    std::vector<std::int64_t> firstWindow_;
    // The latest markers, oldest overwritten: (input sample time, delay).
    std::vector<std::pair<double, std::int64_t>> latest_;
    std::size_t latestNext_ = 0;
};

} // namespace ostrel::tools
