/*
 * Implements video format descriptions and the sample buffers that join an image, its description
 * and its timing, both as reference-counted objects. Their fields are const, so a description or
 * sample does not change which image, size or times it names once it is created. A description has
 * to be made first, because creating a sample compares it with the image's size and pixel format.
 * The accessors go through a checked cast and answer zero, null, false or the invalid time when it
 * yields nothing, so they report no errors.
 */
#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <OstrelPlatform/CFRuntime.hpp>
#include <OstrelPlatform/Faults.hpp>

using namespace ostrel::platform;

namespace {

class FormatDescriptionObject final : public CFObject {
public:
    // The extensions are optional; when given, they are retained here and released in the
    // destructor.
    FormatDescriptionObject(CMMediaType type, FourCharCode subtype, CMVideoDimensions size,
                            CFDictionaryRef extras)
        : CFObject(CFTypeKind::formatDescription), mediaType(type), mediaSubType(subtype), dimensions(size),
          extensions(extras ? static_cast<CFDictionaryRef>(CFRetain(extras)) : nullptr) {}
    ~FormatDescriptionObject() override {
        if (extensions != nullptr)
            CFRelease(extensions);
    }
    // The downcast is unchecked, so other must already be known to be a format description.
    // Extensions take no part: two descriptions that differ only there are equal.
    bool equals(const CFObject& other) const override {
        const auto& that = static_cast<const FormatDescriptionObject&>(other);
        return mediaType == that.mediaType && mediaSubType == that.mediaSubType &&
               dimensions.width == that.dimensions.width && dimensions.height == that.dimensions.height;
    }
    const CMMediaType mediaType;
    const FourCharCode mediaSubType;
    const CMVideoDimensions dimensions;
    const CFDictionaryRef extensions;
};

class SampleBufferObject final : public CFObject {
public:
    // Takes its own references to the image and the description, so the creator may release both
    // afterwards. Neither may be null; CMSampleBufferCreateForImageBuffer checks that before it
    // gets here.
    SampleBufferObject(CVImageBufferRef image, CMFormatDescriptionRef format, CMSampleTimingInfo time,
                       bool ready)
        : CFObject(CFTypeKind::sampleBuffer),
          imageBuffer(static_cast<CVImageBufferRef>(const_cast<void*>(CFRetain(image)))),
          formatDescription(static_cast<CMFormatDescriptionRef>(CFRetain(format))), timing(time),
          dataReady(ready) {}
    // Balances the two retains of the constructor.
    ~SampleBufferObject() override {
        CFRelease(imageBuffer);
        CFRelease(formatDescription);
    }
    const CVImageBufferRef imageBuffer;
    const CMFormatDescriptionRef formatDescription;
    const CMSampleTimingInfo timing;
    const bool dataReady;
};

// Goes from the opaque reference to the object by its kind tag; the accessors treat a null result
// as "not a format description".
FormatDescriptionObject* asFormat(CMFormatDescriptionRef description) {
    return cast<FormatDescriptionObject>(description, CFTypeKind::formatDescription);
}

SampleBufferObject* asSample(CMSampleBufferRef sample) {
    return cast<SampleBufferObject>(sample, CFTypeKind::sampleBuffer);
}

} // namespace

extern "C" {

CFTypeID CMFormatDescriptionGetTypeID(void) {
    // The type ID is the same kind value the constructor passes to CFObject, so the two must stay
    // in step.
    return static_cast<CFTypeID>(CFTypeKind::formatDescription);
}
CFTypeID CMSampleBufferGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::sampleBuffer);
}

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType, SInt32 width,
                                        SInt32 height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut) {
    // Without an out pointer there is nowhere to put a result, so this comes first. The output is
    // then cleared before any other check, which leaves null behind on every later failure.
    if (formatDescriptionOut == nullptr)
        return kCMFormatDescriptionError_InvalidParameter;
    *formatDescriptionOut = nullptr;
    // A nonzero injected status ends the call before anything is allocated; zero lets it go on.
    if (const std::int32_t status = injectedStatus("CMVideoFormatDescriptionCreate"))
        return status;
    // Positive sizes are a rule later code leans on: sample creation casts width and height to
    // std::size_t, where a negative number would turn into a huge one.
    if (width <= 0 || height <= 0)
        return kCMFormatDescriptionError_InvalidParameter;
    *formatDescriptionOut =
        reinterpret_cast<CMVideoFormatDescriptionRef>(static_cast<CFObject*>(new FormatDescriptionObject(
            kCMMediaType_Video, codecType, CMVideoDimensions{width, height}, extensions)));
    // The caller now owns the new description and has to release it.
    return noErr;
}

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef description) {
    auto* object = asFormat(description);
    // 0 stands for "no description".
    return object ? object->mediaType : 0;
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description) {
    auto* object = asFormat(description);
    return object ? object->mediaSubType : 0;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description) {
    auto* object = asFormat(description);
    // A size of 0 by 0 cannot belong to a real description, since creation refuses it.
    return object ? object->dimensions : CMVideoDimensions{0, 0};
}

OSStatus CMSampleBufferCreateForImageBuffer(CFAllocatorRef, CVImageBufferRef imageBuffer, Boolean dataReady,
                                            CMSampleBufferMakeDataReadyCallback, void*,
                                            CMVideoFormatDescriptionRef formatDescription,
                                            const CMSampleTimingInfo* sampleTiming,
                                            CMSampleBufferRef* sampleBufferOut) {
    if (sampleBufferOut == nullptr)
        return kCMSampleBufferError_RequiredParameterMissing;
    *sampleBufferOut = nullptr;
    if (const std::int32_t status = injectedStatus("CMSampleBufferCreateForImageBuffer"))
        return status;
    // Null when the reference is missing or does not pass the kind check; both cases are refused
    // just below.
    auto* format = asFormat(formatDescription);
    // Null tests come before CFGetTypeID, and the type test comes before the image is asked for
    // its width, height and pixel format. Past this point a 1280x720 description with a 1920x1080
    // image still fails, but with the invalid format error.
    if (imageBuffer == nullptr || format == nullptr || sampleTiming == nullptr ||
        CFGetTypeID(imageBuffer) != CVPixelBufferGetTypeID())
        return kCMSampleBufferError_RequiredParameterMissing;
    // The description has to describe the image it travels with; consumers
    // trust it instead of inspecting every buffer.
    if (format->mediaType != kCMMediaType_Video ||
        static_cast<std::size_t>(format->dimensions.width) != CVPixelBufferGetWidth(imageBuffer) ||
        static_cast<std::size_t>(format->dimensions.height) != CVPixelBufferGetHeight(imageBuffer) ||
        format->mediaSubType != CVPixelBufferGetPixelFormatType(imageBuffer))
        return kCMSampleBufferError_InvalidMediaFormat;
    *sampleBufferOut = reinterpret_cast<CMSampleBufferRef>(static_cast<CFObject*>(
        new SampleBufferObject(imageBuffer, formatDescription, *sampleTiming, dataReady)));
    // The sample holds its own references and a copy of the timing, so the caller may drop its
    // image and description and reuse the timing struct.
    return noErr;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sampleBuffer) {
    auto* object = asSample(sampleBuffer);
    // No reference is added, so the image is borrowed: a caller that needs it beyond the sample's
    // life must retain it.
    return object ? object->imageBuffer : nullptr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sampleBuffer) {
    auto* object = asSample(sampleBuffer);
    // Borrowed from the sample in the same way as the image.
    return object ? object->formatDescription : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sampleBuffer) {
    auto* object = asSample(sampleBuffer);
    // A sample may itself carry an invalid time, so this answer does not prove that the reference
    // was bad.
    return object ? object->timing.presentationTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sampleBuffer) {
    auto* object = asSample(sampleBuffer);
    return object ? object->timing.decodeTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sampleBuffer) {
    auto* object = asSample(sampleBuffer);
    return object ? object->timing.duration : kCMTimeInvalid;
}

Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sampleBuffer) {
    auto* object = asSample(sampleBuffer);
    // Reports the flag given at creation, which does not change afterwards.
    return object != nullptr && object->dataReady;
}

} // extern "C"
