// Making a machine's root ready for its service, and making sure only one
// service serves it.
#pragma once

#include <OstrelPlatformService/MachineRoot.hpp>
#include <OstrelPlatformService/UniqueFd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace ostrel::platform::service {

// Why the service cannot serve this root; its text is the message to show.
class RootUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates the root (mode 0700) and its folders, or checks that an existing
// one belongs to this user and is private to them, and copies the anchor to
// trust into <root>/Trust/. Throws RootUnavailable.
void prepareMachineRoot(const MachineRoot& root, const std::optional<std::filesystem::path>& trustAnchor);

// The root's lock, held for the life of the service: the kernel drops it
// when the process ends however it ends, so a killed service never leaves
// its root locked.
class MachineRootLock {
public:
    // Throws RootUnavailable naming the root (and the pid that holds it)
    // when another service holds the lock.
    explicit MachineRootLock(const MachineRoot& root);

    // Empties the pid: the service is ending in order, which the processes
    // of the machine tell from a killed service (serviceStoppedInOrder).
    void markStopped();

private:
    UniqueFd file_;
};

// Counts one more run of a service on the root (kept in <root>/platform.runs,
// written to a temporary file and renamed) and returns the number of this
// one, 0 for the first. Call while holding the lock.
std::uint32_t countServiceRun(const MachineRoot& root);

} // namespace ostrel::platform::service
