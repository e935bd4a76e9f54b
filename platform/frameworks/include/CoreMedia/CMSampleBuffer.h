#pragma once

#include <CoreMedia/CMFormatDescription.h>
#include <CoreVideo/CVPixelBuffer.h>

extern "C" {

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;

typedef struct {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
} CMSampleTimingInfo;

typedef OSStatus (*CMSampleBufferMakeDataReadyCallback)(CMSampleBufferRef sampleBuffer, void* refcon);

enum : OSStatus {
    kCMSampleBufferError_AllocationFailed = -12730,
    kCMSampleBufferError_RequiredParameterMissing = -12731,
    kCMSampleBufferError_InvalidMediaFormat = -12743,
};

CFTypeID CMSampleBufferGetTypeID(void);
// Retains the image buffer and the format description. The description must
// describe the image buffer (dimensions and pixel format).
OSStatus CMSampleBufferCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                            Boolean dataReady,
                                            CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                                            void* makeDataReadyRefcon,
                                            CMVideoFormatDescriptionRef formatDescription,
                                            const CMSampleTimingInfo* sampleTiming,
                                            CMSampleBufferRef* sampleBufferOut);
// Not retained for the caller.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sampleBuffer);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sampleBuffer);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sampleBuffer);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sampleBuffer);
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sampleBuffer);
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sampleBuffer);

} // extern "C"
