/*
 * Gives access to a sample's pixels under a read-only lock and derives from them the facts the
 * viewer logs and counts. A LockedFrame that could not lock stays unreadable, and readFrameFacts
 * then returns its defaults.
 */
#include "SampleFrame.hpp"

#include <FrameHash.hpp>
#include <SyncFlash.hpp>

namespace ostrel::tools {

LockedFrame::LockedFrame(CMSampleBufferRef sample) {
    CVPixelBufferRef image = CMSampleBufferGetImageBuffer(sample);
    if (image == nullptr || CVPixelBufferGetPixelFormatType(image) != kCVPixelFormatType_32BGRA)
        return;
    if (CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess)
        return;
    // Set only after the lock succeeded, so that the destructor unlocks exactly what was locked,
    // with the same flag.
    buffer = image;
    view = FrameView{static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(image)),
                     CVPixelBufferGetWidth(image), CVPixelBufferGetHeight(image),
                     CVPixelBufferGetBytesPerRow(image)};
}

LockedFrame::~LockedFrame() {
    if (buffer != nullptr)
        CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
}

FrameFacts readFrameFacts(const LockedFrame& frame) {
    FrameFacts facts;
    if (!frame.readable())
        return facts;
    facts.readable = true;
    facts.hash = frameHash(frame.pixels());
    facts.black = isBlackFrame(frame.pixels());
    // A black frame keeps no stamp and no flash, without its pixels being searched.
    if (!facts.black) {
        facts.stamp = decodeFrameStamp(frame.pixels());
        facts.flash = isSyncFlash(frame.pixels());
    }
    return facts;
}

std::int64_t nanoseconds(CMTime time) {
    if (CMTIME_IS_INVALID(time) || time.timescale <= 0)
        return 0;
    // Rounds toward zero: 1/30 s gives 33,333,333 ns.
    return static_cast<std::int64_t>(static_cast<__int128>(time.value) * 1'000'000'000 / time.timescale);
}

} // namespace ostrel::tools
