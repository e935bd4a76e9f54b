/*
 * Holds retained samples in order of arrival and, as each leaves, hashes its pixels again to
 * compare with the hash from receipt.
 */
#include "HeldFrames.hpp"

#include "SampleFrame.hpp"

#include <FrameHash.hpp>

namespace ostrel::tools {

HeldFrames::~HeldFrames() {
    releaseAll();
}

std::size_t HeldFrames::hold(CMSampleBufferRef sample, std::uint64_t hashAtReceipt) {
    // With no capacity nothing is retained, so there is nothing to let go.
    if (capacity == 0)
        return 0;
    CFRetain(sample);
    frames.push_back({sample, hashAtReceipt});
    std::size_t changed = 0;
    while (frames.size() > capacity) {
        changed += letGo(frames.front()) ? 1 : 0;
        frames.pop_front();
    }
    return changed;
}

std::size_t HeldFrames::releaseAll() {
    std::size_t changed = 0;
    for (const Held& held : frames)
        changed += letGo(held) ? 1 : 0;
    frames.clear();
    return changed;
}

bool HeldFrames::letGo(const Held& held) {
    bool changed = false;
    {
        // Scoped so that the frame is gone before the sample's reference is released. Unreadable
        // pixels count as unchanged.
        const LockedFrame frame(held.sample);
        changed = frame.readable() && frameHash(frame.pixels()) != held.hash;
    }
    CFRelease(held.sample);
    return changed;
}

} // namespace ostrel::tools
