/*
 * Hashes and inspects the visible pixels of a frame, stepping over row padding so that padded and
 * unpadded copies of one picture give the same result. The functions keep no state between calls.
 */
#include "FrameHash.hpp"

#include <cstdio>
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
    // Feeding the rows one by one yields the same digest as one pass over the joined rows, so both
    // branches agree.
    const std::unique_ptr<XXH3_state_t, HashStateRelease> state(XXH3_createState());
    XXH3_64bits_reset(state.get());
    for (std::size_t y = 0; y < frame.height; ++y)
        XXH3_64bits_update(state.get(), frame.row(y), frame.pixelBytesPerRow());
    return XXH3_64bits_digest(state.get());
}

std::string frameHashText(std::uint64_t hash) {
    // 16 digits plus the terminating zero; 0x1f becomes fourteen zeros and "1f".
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool isBlackFrame(const FrameView& frame) {
    for (std::size_t y = 0; y < frame.height; ++y) {
        // Starts again from the row's own address, because stepping on from the previous row would
        // run into its padding.
        const std::uint8_t* pixel = frame.row(y);
        for (std::size_t x = 0; x < frame.width; ++x, pixel += 4)
            if ((pixel[0] | pixel[1] | pixel[2]) != 0)
                return false;
    }
    return true;
}

} // namespace ostrel::tools
