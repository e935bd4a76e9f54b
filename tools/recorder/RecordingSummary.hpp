// What a recording holds, as the recorder's final line reports it: frames,
// silent frames, peak and RMS level, the cycles that never came, and the
// markers heard with the delay from their writing to their arrival.
#pragma once

#include "AudioMarker.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace ostrel::tools {

struct MarkerHeard {
    AudioMarker marker;
    std::uint64_t index = 0;    // frame index in the recording
    double inputSampleTime = 0; // the device's input sample time of that frame
    std::int64_t delayNanoseconds = 0;
};

struct RecordingSummary {
    std::uint64_t frames = 0;
    std::uint64_t silentFrames = 0;
    float peak = 0;
    double rms = 0;
    std::uint64_t cyclesMissed = 0;
    std::vector<MarkerHeard> markers;

    nlohmann::json json(double sampleRate) const;
};

// `arrival(index)` is when the frame at `index` reached the recorder.
RecordingSummary summarize(const std::vector<float>& samples, std::uint32_t channels, double firstSampleTime,
                           const std::function<std::uint64_t(std::uint64_t)>& arrival);

} // namespace ostrel::tools
