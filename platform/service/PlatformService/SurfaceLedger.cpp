/*
 * Counts, per surface and per connection, how often shared pixel memory is held, and tells the
 * owner when the last hold goes. An arriving descriptor is matched to an entry by its inode
 * number, holds are then added and released, and each release or ended connection leads to a check
 * that drops an unheld entry. The two maps describe the same holds from both sides, so they must
 * change together.
 */
#include "SurfaceLedger.hpp"

#include <OstrelPlatformService/SurfaceProtocol.hpp>

#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace ostrel::platform::service {

using nlohmann::json;

std::uint64_t SurfaceLedger::arrived(std::uint64_t sender, int descriptor, const json& description) {
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        throw std::invalid_argument("a pixel buffer comes with its surface's descriptor");
    const auto identity = static_cast<std::uint64_t>(status.st_ino);
    if (!description.is_object() || description.value("surface", std::uint64_t(0)) != identity)
        throw std::invalid_argument("the descriptor is not the surface the pixel buffer names");
    // The first sender becomes the owner. Others may pass the surface on later, but only the
    // owner's description updates the serial.
    auto [entry, created] = surfaces_.try_emplace(identity);
    if (created)
        entry->second.owner = sender;
    if (entry->second.owner == sender && description.contains("serial") &&
        description["serial"].is_number_unsigned())
        entry->second.serial = description["serial"].get<std::uint64_t>();
    return identity;
}

void SurfaceLedger::held(std::uint64_t connection, std::uint64_t surface) {
    auto entry = surfaces_.find(surface);
    // A connection that has already ended gets no hold, since no later end would take it away and
    // the surface would never be freed.
    if (entry == surfaces_.end() || !service_.connected(connection))
        return;
    ++entry->second.holds[connection];
    ++heldBy_[connection];
}

void SurfaceLedger::released(std::uint64_t connection, std::uint64_t surface) {
    auto entry = surfaces_.find(surface);
    if (entry == surfaces_.end())
        return;
    auto hold = entry->second.holds.find(connection);
    if (hold == entry->second.holds.end())
        return; // not this process's to let go of
    // Holds nest: after two held() calls the count is 2, the first release leaves 1, and only the
    // second removes the holder.
    if (--hold->second == 0)
        entry->second.holds.erase(hold);
    if (auto count = heldBy_.find(connection); count != heldBy_.end() && --count->second == 0)
        heldBy_.erase(count);
    settle(surface);
}

void SurfaceLedger::settle(std::uint64_t surface) {
    auto entry = surfaces_.find(surface);
    if (entry == surfaces_.end() || !entry->second.holds.empty())
        return;
    // Copied because the erase destroys the entry. A serial of 0 means none was recorded, and the
    // owner is told nothing.
    const Surface done = entry->second;
    surfaces_.erase(entry);
    if (done.serial != 0)
        service_.sendTo(done.owner, protocol::eventMessage(protocol::surface::freed, {surface, done.serial}));
}

// Counts holds, not distinct surfaces: one surface held twice gives 2.
std::size_t SurfaceLedger::heldBy(std::uint64_t connection) const {
    auto count = heldBy_.find(connection);
    return count == heldBy_.end() ? 0 : count->second;
}

void SurfaceLedger::connectionEnded(std::uint64_t connection) {
    heldBy_.erase(connection);
    // settle() erases from surfaces_, so it has to wait until the loop over that map is done.
    std::vector<std::uint64_t> touched;
    for (auto& [identity, surface] : surfaces_)
        if (surface.holds.erase(connection) > 0)
            touched.push_back(identity);
    for (const std::uint64_t identity : touched)
        settle(identity);
}

} // namespace ostrel::platform::service
