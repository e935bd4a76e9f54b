/*
 * Declares the C interface to pixel buffers and to the pools that recycle them. A buffer comes
 * from CVPixelBufferCreate or from a pool, in both cases through an out parameter and with a
 * reference that the caller gives back with CVPixelBufferRelease. Pixel access follows a fixed
 * order: lock, take the base address, walk the rows by the bytes-per-row value, unlock. Functions
 * that can fail return a CVReturn, where zero is success.
 */
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

typedef SInt32 CVReturn;
enum : CVReturn {
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnUnsupported = -6663,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
    kCVReturnInvalidPixelBufferAttributes = -6682,
    kCVReturnPoolAllocationFailed = -6690,
    kCVReturnInvalidPoolAttributes = -6691,
};

// The three buffer names are aliases of one pointer type, so a pixel buffer passes as an image
// buffer without a cast, and the compiler cannot tell them apart.
typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;
typedef struct __CVPixelBufferPool* CVPixelBufferPoolRef;

typedef UInt64 CVOptionFlags;
typedef UInt64 CVPixelBufferLockFlags;
// Pass 0 to lock for writing. The unlock must get the same flags as the lock it ends.
enum : CVPixelBufferLockFlags {
    kCVPixelBufferLock_ReadOnly = 1,
};

// BGRA and RGBA pack their characters with the first in the highest byte: 'B' is 0x42, 'G' 0x47,
// 'R' 0x52, 'A' 0x41. ARGB is the plain number 32 instead, so printing it as four characters gives
// no readable text.
enum : OSType {
    kCVPixelFormatType_32ARGB = 0x00000020,
    kCVPixelFormatType_32BGRA = 0x42475241, // 'BGRA'
    kCVPixelFormatType_32RGBA = 0x52474241, // 'RGBA'
};

// Attribute keys (constant strings).
extern const CFStringRef kCVPixelBufferWidthKey;
extern const CFStringRef kCVPixelBufferHeightKey;
extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;
extern const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey;

CFTypeID CVPixelBufferGetTypeID(void);
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags unlockFlags);
// Null unless the buffer is locked.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
// Rows can be padded, so step by this value and not by width times pixel size. At 4 bytes a pixel,
// a row 1918 wide holds 7672 bytes, which a 64-byte alignment rounds up to 7680.
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
// True when the buffer lives in shared memory (an IOSurface) that can cross
// processes without copying its pixels.
Boolean CVPixelBufferIsIOSurfaceBacked(CVPixelBufferRef buffer);

CFTypeID CVPixelBufferPoolGetTypeID(void);
// Width, height and pixel format belong in pixelBufferAttributes, because
// CVPixelBufferPoolCreatePixelBuffer has no parameters for them; poolAttributes describes the pool
// itself.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator, CFDictionaryRef poolAttributes,
                                 CFDictionaryRef pixelBufferAttributes, CVPixelBufferPoolRef* poolOut);
// Buffers return to the pool when their last reference goes, and are reused.
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* pixelBufferOut);
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);

} // extern "C"
