// Sample buffers between the processes of a machine: the timing and format
// as a message body, the pixels as the surface's descriptor (Surfaces.hpp),
// never copied.
//
// Threads: any thread.
#pragma once

#include <CoreMedia/CMSampleBuffer.h>
#include <OstrelPlatformService/UniqueFd.hpp>

#include <nlohmann/json.hpp>

namespace ostrel::platform {

// False for a sample buffer without an IOSurface-backed image buffer.
bool describeSampleForTransport(CMSampleBufferRef sampleBuffer, nlohmann::json& description,
                                service::UniqueFd& descriptor);

// A sample buffer (one reference for the caller) over the surface that came
// with the description; null when the description or surface is unusable.
CMSampleBufferRef sampleFromTransport(const nlohmann::json& description, service::UniqueFd descriptor);

} // namespace ostrel::platform
