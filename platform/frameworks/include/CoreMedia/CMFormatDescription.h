#pragma once

#include <CoreMedia/CMTime.h>

extern "C" {

typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;

typedef FourCharCode CMMediaType;
typedef FourCharCode CMVideoCodecType;

enum : CMMediaType {
    kCMMediaType_Video = 0x76696465, // 'vide'
};

enum : OSStatus {
    kCMFormatDescriptionError_InvalidParameter = -12710,
    kCMFormatDescriptionError_AllocationFailed = -12711,
    kCMFormatDescriptionError_ValueNotAvailable = -12718,
};

typedef struct {
    SInt32 width;
    SInt32 height;
} CMVideoDimensions;

CFTypeID CMFormatDescriptionGetTypeID(void);
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType, SInt32 width,
                                        SInt32 height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);
CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef description);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description);

} // extern "C"
