// The picture of a received sample buffer: its pixel buffer locked read-only
// for as long as the LockedFrame lives, and what the viewer reads from it.
#pragma once

#include <FrameStamp.hpp>
#include <FrameView.hpp>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>
#include <optional>

namespace ostrel::tools {

class LockedFrame {
public:
    // The sample stays owned by the caller and must outlive the lock.
    explicit LockedFrame(CMSampleBufferRef sample);
    ~LockedFrame();
    LockedFrame(const LockedFrame&) = delete;
    LockedFrame& operator=(const LockedFrame&) = delete;

    // False when the sample carries no BGRA pixel buffer or it cannot be locked.
    bool readable() const { return view.valid(); }
    const FrameView& pixels() const { return view; }

private:
    CVPixelBufferRef buffer = nullptr; // set only while locked
    FrameView view;
};

struct FrameFacts {
    bool readable = false;
    std::uint64_t hash = 0;
    bool black = false;
    // The test pattern's sync flash, found from the pixels (not the stamp).
    bool flash = false;
    std::optional<FrameStamp> stamp;
};

FrameFacts readFrameFacts(const LockedFrame& frame);

// A CMTime in nanoseconds; 0 for an invalid time.
std::int64_t nanoseconds(CMTime time);

} // namespace ostrel::tools
