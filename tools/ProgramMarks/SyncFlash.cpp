#include "SyncFlash.hpp"

#include <array>

namespace ostrel::tools {

namespace {

// The band's rows for a 720-row picture; a few rows well inside it are read.
constexpr std::size_t referenceHeight = 720;
constexpr std::array<std::size_t, 3> probeRows = {490, 560, 630};
// Columns read per row: more than the bars (8), so one bar left coloured fails.
constexpr std::size_t probeColumns = 64;
// White as sent, with room for a converter's rounding; the bars' white is 235
// and every other bar has a channel at 16.
constexpr std::uint8_t whiteLimit = 224;

} // namespace

bool isSyncFlash(const FrameView& frame) {
    if (!frame.valid() || frame.width < probeColumns || frame.height == 0)
        return false;
    for (const std::size_t reference : probeRows) {
        const std::uint8_t* row = frame.row(reference * frame.height / referenceHeight);
        for (std::size_t probe = 0; probe < probeColumns; ++probe) {
            const std::uint8_t* pixel = row + (probe * frame.width / probeColumns + 1) * 4;
            for (int channel = 0; channel < 3; ++channel)
                if (pixel[channel] < whiteLimit)
                    return false;
        }
    }
    return true;
}

} // namespace ostrel::tools
