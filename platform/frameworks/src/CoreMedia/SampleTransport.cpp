/*
 * Turns a sample buffer into JSON plus a file descriptor, and such a pair back into a sample. The
 * sending side lends the image's surface and writes down times, pixel format and size; the
 * receiving side rebuilds the pixel buffer, then the format description, then the sample that
 * joins them. Times travel as a value and timescale pair, or null when invalid, without flags or
 * epoch. Each direction ends in a trace mark with the surface's identity and the presentation
 * time.
 */
#include <CoreMedia/CoreMedia.h>
#include <OstrelPlatform/SampleTransport.hpp>
#include <OstrelPlatform/Surfaces.hpp>
#include <OstrelPlatform/Trace.hpp>

namespace ostrel::platform {

using nlohmann::json;

namespace {

// 1001/30000 becomes [1001, 30000]; null is what timeFrom reads back as an invalid time.
json timeJSON(CMTime time) {
    if (!CMTIME_IS_VALID(time))
        return nullptr;
    return json::array({time.value, time.timescale});
}

CMTime timeFrom(const json& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() ||
        !value[1].is_number_integer())
        return kCMTimeInvalid;
    const auto timescale = value[1].get<std::int64_t>();
    // Checked in 64 bits before narrowing: 4294967896 cut down to 32 bits would pass for 600.
    if (timescale <= 0 || timescale > INT32_MAX)
        return kCMTimeInvalid;
    return CMTimeMake(value[0].get<std::int64_t>(), static_cast<std::int32_t>(timescale));
}

// A sample's presentation time in host nanoseconds, for the timing marks.
std::int64_t presentationNanoseconds(CMSampleBufferRef sample) {
    const CMTime time = CMSampleBufferGetPresentationTimeStamp(sample);
    if (!CMTIME_IS_VALID(time) || time.timescale <= 0)
        return 0;
    // The product needs 128 bits: 10 s at nanosecond scale is 10^10 ticks, and times 10^9 that
    // exceeds a 64-bit integer.
    return static_cast<std::int64_t>(static_cast<__int128>(time.value) * 1'000'000'000 / time.timescale);
}

} // namespace

bool describeSampleForTransport(CMSampleBufferRef sampleBuffer, json& description,
                                service::UniqueFd& descriptor) {
    CVImageBufferRef image = sampleBuffer != nullptr ? CMSampleBufferGetImageBuffer(sampleBuffer) : nullptr;
    json surface;
    // A sample without an image, or whose surface cannot be lent, fails here with description
    // still untouched.
    if (image == nullptr || !lendSurface(image, surface, descriptor))
        return false;
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
    const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
    description = {{"presentationTime", timeJSON(CMSampleBufferGetPresentationTimeStamp(sampleBuffer))},
                   {"duration", timeJSON(CMSampleBufferGetDuration(sampleBuffer))},
                   {"decodeTime", timeJSON(CMSampleBufferGetDecodeTimeStamp(sampleBuffer))},
                   {"format",
                    {{"codec", CMFormatDescriptionGetMediaSubType(format)},
                     {"width", size.width},
                     {"height", size.height}}},
                   {"pixelBuffer", std::move(surface)}};
    traceMark(TraceMark::sampleLent, surfaceIdentity(image), presentationNanoseconds(sampleBuffer));
    return true;
}

CMSampleBufferRef sampleFromTransport(const json& description, service::UniqueFd descriptor) {
    if (!description.is_object() || !description.contains("format") || !description.contains("pixelBuffer"))
        return nullptr;
    const json& format = description["format"];
    if (!format.is_object())
        return nullptr;
    // The descriptor is handed over with this call, so nothing below may use it.
    CVPixelBufferRef pixels = pixelBufferFromSurface(description["pixelBuffer"], std::move(descriptor));
    if (pixels == nullptr)
        return nullptr;
    CMVideoFormatDescriptionRef formatDescription = nullptr;
    CMSampleBufferRef sample = nullptr;
    // CMSampleTimingInfo takes duration first, then presentation and decode time. A missing entry
    // defaults to null and so becomes an invalid time; it does not reject the sample.
    const CMSampleTimingInfo timing{timeFrom(description.value("duration", json())),
                                    timeFrom(description.value("presentationTime", json())),
                                    timeFrom(description.value("decodeTime", json()))};
    // Types are tested before get() converts them. If a test or the creation fails, sample stays
    // null and control still reaches the releases below.
    if (format.value("codec", json()).is_number_unsigned() &&
        format.value("width", json()).is_number_integer() &&
        format.value("height", json()).is_number_integer() &&
        CMVideoFormatDescriptionCreate(
            kCFAllocatorDefault, format["codec"].get<CMVideoCodecType>(), format["width"].get<std::int32_t>(),
            format["height"].get<std::int32_t>(), nullptr, &formatDescription) == noErr)
        CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr,
                                           formatDescription, &timing, &sample);
    // A finished sample retains its description, so this reference is no longer needed.
    if (formatDescription != nullptr)
        CFRelease(formatDescription);
    if (sample != nullptr)
        traceMark(TraceMark::sampleArrived, surfaceIdentity(pixels), presentationNanoseconds(sample));
    // Released only after the trace mark has used it; the sample keeps its own reference.
    CFRelease(pixels);
    // The caller owns the sample, or gets null if any step failed.
    return sample;
}

} // namespace ostrel::platform
