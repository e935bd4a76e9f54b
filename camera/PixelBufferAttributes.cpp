/*
 * Packs a size and a pixel format code into a Core Foundation dictionary that describes pixel
 * buffers, and hands ownership of it to the caller.
 */
#include "PixelBufferAttributes.hpp"

namespace ostrel::camera {
namespace {

// `type` must match what `value` points to, as it sets how many bytes are read; they are copied,
// so a local's address will do.
CFOwned<CFNumberRef> makeNumber(CFNumberType type, const void* value) {
    return CFOwned<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, type, value));
}

} // namespace

CFOwned<CFDictionaryRef> makePixelBufferAttributes(std::size_t width, std::size_t height,
                                                   OSType pixelFormat) {
    // Each side must be at most 2147483647 to survive the cast unchanged.
    const SInt32 width32 = static_cast<SInt32>(width);
    const SInt32 height32 = static_cast<SInt32>(height);
    // CFNumber has no unsigned 32-bit type; the 64-bit one holds the format code unchanged.
    const SInt64 format64 = pixelFormat;
    const CFOwned<CFNumberRef> widthNumber = makeNumber(kCFNumberSInt32Type, &width32);
    const CFOwned<CFNumberRef> heightNumber = makeNumber(kCFNumberSInt32Type, &height32);
    const CFOwned<CFNumberRef> formatNumber = makeNumber(kCFNumberSInt64Type, &format64);
    // Even empty, this dictionary requests IOSurface backing; without its key, buffers could come
    // without one.
    const CFOwned<CFDictionaryRef> surface(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0,
                                                              &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks));
    // Keys and values pair by index, so both arrays need the same order and the count passed
    // below.
    const void* keys[] = {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey, kCVPixelBufferPixelFormatTypeKey,
                          kCVPixelBufferIOSurfacePropertiesKey};
    const void* values[] = {widthNumber.get(), heightNumber.get(), formatNumber.get(), surface.get()};
    // The value callbacks retain each entry, so the result outlives the local owners.
    return CFOwned<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4,
                                                       &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks));
}

} // namespace ostrel::camera
