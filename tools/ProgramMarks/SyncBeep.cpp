#include "SyncBeep.hpp"

#include <cmath>

namespace ostrel::tools {

namespace {

constexpr float loudLevel = 0.375f;
// A 1 kHz period at 48 kHz; about half of a beep's frames are loud, a
// marker's are at most three.
constexpr std::uint64_t window = 48;
constexpr std::uint32_t loudNeeded = 12;

} // namespace

SyncBeepDetector::SyncBeepDetector(double sampleRate)
    : holdOff_(static_cast<std::uint64_t>(sampleRate / 2)) {}

std::optional<BeepOnset> SyncBeepDetector::add(float left, float right, std::uint64_t index,
                                               std::uint64_t arrival) {
    if (candidate_ && index >= candidate_->index + window)
        candidate_.reset();
    if (left != right || !(std::fabs(left) > loudLevel))
        return std::nullopt;
    if (lastOnset_ && index < *lastOnset_ + holdOff_)
        return std::nullopt;
    if (!candidate_) {
        candidate_ = BeepOnset{index, arrival};
        loudFrames_ = 0;
    }
    if (++loudFrames_ < loudNeeded)
        return std::nullopt;
    const BeepOnset onset = *candidate_;
    lastOnset_ = onset.index;
    candidate_.reset();
    return onset;
}

} // namespace ostrel::tools
