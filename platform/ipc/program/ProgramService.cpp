/*
 * Decides whether a program must stop because its machine setting leads nowhere: first whether a
 * machine is chosen at all, then whether its service can be reached. An empty result means no
 * complaint.
 */
#include "ProgramOptions.hpp"

#include <OstrelPlatform/WorldChoice.hpp>
#include <OstrelPlatformService/ServiceConnection.hpp>

namespace ostrel::program {

std::optional<std::string> machineSettingMissing() {
    if (ostrel::platform::worldKind() != ostrel::platform::WorldKind::none)
        return std::nullopt;
    return noMachineMessage();
}

std::optional<std::string> serviceMissingAtSetting() {
    using namespace ostrel::platform::service;
    if (auto missing = machineSettingMissing())
        return missing;
    const auto folder = ostrel::platform::machineRootFolder();
    if (!folder)
        return std::nullopt;
    const MachineRoot root{*folder};
    ServiceStatus status{};
    std::string error;
    // Only notRunning is reported; another open failure yields no message, and its error text is
    // dropped.
    if (ServiceConnection::open(root, status, error) || status != ServiceStatus::notRunning)
        return std::nullopt;
    return noServiceMessage(root.folder);
}

} // namespace ostrel::program
