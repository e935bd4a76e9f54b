// The attributes of the program's pixel buffers, for the pools of the bridge
// and the camera: size, pixel format and IOSurface backing. The empty surface
// properties ask for the default surface, which makes every buffer of a pool
// memory that can cross into another process without copying its pixels.
// Header-only, so that each deliverable builds it with its own frameworks.
#pragma once

#include <Ostrel/CFOwned.hpp>
#include <Ostrel/Shared.hpp>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

#include <cstddef>

namespace ostrel {

inline CFOwned<CFDictionaryRef> makePixelBufferAttributes(std::size_t width, std::size_t height,
                                                          OSType pixelFormat) {
    const auto number = [](CFNumberType type, const void* value) {
        return CFOwned<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, type, value));
    };
    const SInt32 width32 = static_cast<SInt32>(width);
    const SInt32 height32 = static_cast<SInt32>(height);
    // CFNumber has no unsigned 32-bit type; the 64-bit one holds the format code unchanged.
    const SInt64 format64 = pixelFormat;
    const CFOwned<CFNumberRef> widthNumber = number(kCFNumberSInt32Type, &width32);
    const CFOwned<CFNumberRef> heightNumber = number(kCFNumberSInt32Type, &height32);
    const CFOwned<CFNumberRef> formatNumber = number(kCFNumberSInt64Type, &format64);
    const CFOwned<CFDictionaryRef> surface(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0,
                                                              &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks));
    const void* keys[] = {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey, kCVPixelBufferPixelFormatTypeKey,
                          kCVPixelBufferIOSurfacePropertiesKey};
    const void* values[] = {widthNumber.get(), heightNumber.get(), formatNumber.get(), surface.get()};
    return CFOwned<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4,
                                                       &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks));
}

inline CFOwned<CFDictionaryRef> makePixelBufferAttributes(const VideoFormat& format) {
    return makePixelBufferAttributes(format.width, format.height, format.pixelFormat);
}

} // namespace ostrel
