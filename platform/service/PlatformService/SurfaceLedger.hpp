// The use count of every surface (pixel buffer shared memory) that crosses
// between the machine's processes: which connections hold it, and which
// process made it. Once no other process holds a surface, its owner hears
// protocol::surface::freed {surface, serial} with the serial of its latest lending,
// so its pool lends the buffer again only then. The service passes the
// descriptors on and never maps a surface.
//
// Threads: the service's loop thread only.
#pragma once

#include "PlatformService.hpp"

#include <cstdint>
#include <map>

namespace ostrel::platform::service {

class SurfaceLedger {
public:
    explicit SurfaceLedger(PlatformService& service) : service_(service) {}

    // A surface arrived from `sender` with the pixel-buffer description it
    // sent; returns its identity. Throws std::invalid_argument when the
    // descriptor is not the surface the description names.
    std::uint64_t arrived(std::uint64_t sender, int descriptor, const nlohmann::json& description);
    void held(std::uint64_t connection, std::uint64_t surface);
    void released(std::uint64_t connection, std::uint64_t surface);
    // Frees the surface back to its owner when nobody holds it.
    void settle(std::uint64_t surface);
    // Surfaces `connection` holds now.
    std::size_t heldBy(std::uint64_t connection) const;
    void connectionEnded(std::uint64_t connection);

private:
    struct Surface {
        std::uint64_t owner = 0;
        std::uint64_t serial = 0;
        std::map<std::uint64_t, int> holds;
    };

    PlatformService& service_;
    std::map<std::uint64_t, Surface> surfaces_;
    std::map<std::uint64_t, std::size_t> heldBy_;
};

} // namespace ostrel::platform::service
