// IOSurface-backed pixel buffers between the processes of a machine. A
// surface travels as its memfd; the receiver maps it read-only (only the
// process that made a surface writes into it). The service keeps the
// surface's use count across processes: a process lets go of a surface it
// received by a protocol::surface::release notice when its last pixel buffer over it
// is freed, and the owner hears protocol::surface::freed once no other process holds
// it, so its pool lends the buffer again only then.
//
// Threads: any thread.
#pragma once

#include <CoreVideo/CVPixelBuffer.h>
#include <OstrelPlatformService/UniqueFd.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>

namespace ostrel::platform {

// Describes the pixel buffer's surface for another process and gives its
// descriptor. False for a buffer that is not IOSurface-backed.
bool lendSurface(CVPixelBufferRef pixelBuffer, nlohmann::json& description, service::UniqueFd& descriptor);

// A pixel buffer (one reference for the caller) over a surface that another
// process lent. Null when the descriptor is not a surface of the described
// layout.
CVPixelBufferRef pixelBufferFromSurface(const nlohmann::json& description, service::UniqueFd descriptor);

// The identity of a surface across processes (its memfd's inode); 0 for a
// buffer that is not IOSurface-backed.
std::uint64_t surfaceIdentity(CVPixelBufferRef pixelBuffer);

} // namespace ostrel::platform
