// The surfaces (pixel-buffer shared memory) that cross between the
// machine's processes, and their use counts.
//
//   surface.release  process -> service  SurfaceRelease, a notice: the
//                    process let go of surfaces it received
//   surface.free     service -> the surface's owner: SurfaceFree, once no
//                    other process holds it, with the serial of its latest lending
//
// Threads: constants and pure functions, any thread.
#pragma once

#include <OstrelPlatformService/Protocol.hpp>

#include <vector>

namespace ostrel::platform::service::protocol::surface {

struct SurfaceRelease {
    std::vector<std::uint64_t> surfaces;
    // Throws `"surfaces" must be a list`; members that are not surface
    // identities are skipped.
    static SurfaceRelease decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"surfaces", surfaces}}; }
};

struct SurfaceFree {
    std::uint64_t surface = 0;
    std::uint64_t serial = 0;
    static SurfaceFree decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"surface", surface}, {"serial", serial}}; }
};

inline constexpr Method<SurfaceRelease> release{"surface.release"};
inline constexpr Event<SurfaceFree> freed{"surface.free"};

} // namespace ostrel::platform::service::protocol::surface
