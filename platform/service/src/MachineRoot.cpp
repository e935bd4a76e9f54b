/*
 * Adapts the folder-based machine setting to MachineRoot; without a configured folder the optional
 * stays empty.
 */
#include <OstrelPlatformService/MachineRoot.hpp>

#include <OstrelPlatform/WorldChoice.hpp>

namespace ostrel::platform::service {

std::optional<MachineRoot> machineRootFromSetting() {
    const auto folder = machineRootFolder();
    if (!folder)
        return std::nullopt;
    return MachineRoot{*folder};
}

bool outsideAnyMachine() {
    return worldKind() == WorldKind::none;
}

void joinMachine(const MachineRoot& root) {
    // Qualified because this namespace's own joinMachine would hide the folder version.
    ostrel::platform::joinMachine(root.folder);
}

} // namespace ostrel::platform::service
