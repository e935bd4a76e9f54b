/*
 * Builds a numbered test frame by filling a pixel buffer, stamping the marker at both ends and
 * wrapping it in a sample buffer that carries the current host time.
 */
#include "CameraTestSupport.hpp"

#include <Ostrel/PixelBufferAttributes.hpp>

#include <cstring>

namespace ostrel::camera::testsupport {

CMSampleBufferRef makeFrame(std::uint64_t marker, std::size_t width, std::size_t height, OSType format) {
    const CFOwned<CFDictionaryRef> attributes = makePixelBufferAttributes(width, height, format);
    CVPixelBufferRef pixels = nullptr;
    CVPixelBufferCreate(kCFAllocatorDefault, width, height, format, attributes.get(), &pixels);
    // A failed allocation gives the caller null instead of a frame.
    if (pixels == nullptr)
        return nullptr;
    CVPixelBufferLockBaseAddress(pixels, 0);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixels);
    std::memset(base, 0x40, bytesPerRow * height);
    std::memcpy(base, &marker, sizeof marker);
    // Counts from the start of the last row by its visible width, because rows may end in padding.
    // At 1280 x 720 with 5,120-byte rows the copy starts at byte 3,686,392. Four bytes per pixel
    // are assumed.
    std::memcpy(base + (height - 1) * bytesPerRow + width * 4 - sizeof marker, &marker, sizeof marker);
    CVPixelBufferUnlockBaseAddress(pixels, 0);

    CMVideoFormatDescriptionRef description = nullptr;
    CMVideoFormatDescriptionCreate(kCFAllocatorDefault, format, static_cast<SInt32>(width),
                                   static_cast<SInt32>(height), nullptr, &description);
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockGetTime(CMClockGetHostTimeClock()),
                                    kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, description,
                                       &timing, &sample);
    // The sample buffer retains both parts, so only the sample itself is left for the caller to
    // release.
    CFRelease(description);
    CVPixelBufferRelease(pixels);
    return sample;
}

} // namespace ostrel::camera::testsupport
