// The sound's sync beep: once a second the example host's tone carries a
// video frame's worth of 1 kHz at half of full scale, with the picture's
// flash (SyncFlash.hpp). Found from the level alone: the tone itself stays at
// a quarter of full scale, so a stretch where many frames are louder than
// three eighths is the beep. The audio marker at its start (+1 and -1 on the
// two channels) is never taken for it: a beep's frames are alike on both.
//
// Fed one stereo frame at a time, in the recording's order.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::tools {

struct BeepOnset {
    std::uint64_t index = 0;   // the first loud frame's index in the recording
    std::uint64_t arrival = 0; // when that frame reached the reader (host time, ns)
};

class SyncBeepDetector {
public:
    // `sampleRate` sets how long after a beep the next can start (half a second).
    explicit SyncBeepDetector(double sampleRate);

    // The beep whose first loud frame came earlier, once enough of it is in.
    std::optional<BeepOnset> add(float left, float right, std::uint64_t index, std::uint64_t arrival);

private:
    const std::uint64_t holdOff_;
    std::optional<BeepOnset> candidate_;
    std::uint32_t loudFrames_ = 0;
    std::optional<std::uint64_t> lastOnset_;
};

} // namespace ostrel::tools
