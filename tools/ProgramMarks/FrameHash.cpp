#include "FrameHash.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <xxhash.h>

namespace ostrel::tools {
namespace {

struct HashStateRelease {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

} // namespace

std::uint64_t frameHash(const FrameView& frame) {
    if (frame.bytesPerRow == frame.pixelBytesPerRow())
        return XXH3_64bits(frame.base, frame.pixelBytesPerRow() * frame.height);
    const std::unique_ptr<XXH3_state_t, HashStateRelease> state(XXH3_createState());
    XXH3_64bits_reset(state.get());
    for (std::size_t y = 0; y < frame.height; ++y)
        XXH3_64bits_update(state.get(), frame.row(y), frame.pixelBytesPerRow());
    return XXH3_64bits_digest(state.get());
}

std::string frameHashText(std::uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool isBlackFrame(const FrameView& frame) {
    // Two pixels at a time (little-endian: alpha is each pixel's top byte),
    // alpha masked out, OR-ed over a whole row: the
    // viewer tests every frame it receives, so this runs at memory speed.
    constexpr std::uint64_t colourChannels = 0x00FFFFFF00FFFFFFull;
    const std::size_t pairs = frame.width / 2;
    for (std::size_t y = 0; y < frame.height; ++y) {
        const std::uint8_t* row = frame.row(y);
        std::uint64_t seen = 0;
        for (std::size_t pair = 0; pair < pairs; ++pair) {
            std::uint64_t twoPixels;
            std::memcpy(&twoPixels, row + pair * 8, sizeof(twoPixels));
            seen |= twoPixels;
        }
        if (frame.width % 2 != 0) {
            const std::uint8_t* last = row + (frame.width - 1) * 4;
            seen |= std::uint64_t{last[0]} | std::uint64_t{last[1]} << 8 | std::uint64_t{last[2]} << 16;
        }
        if ((seen & colourChannels) != 0)
            return false;
    }
    return true;
}

} // namespace ostrel::tools
