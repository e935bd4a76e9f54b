/*
 * Checks whether a program has a machine and a running service to work with, returning a message
 * when one is lacking and nothing otherwise. The service check runs the setting check first.
 */
#include "ProgramOptions.hpp"

#include <OstrelPlatformService/ServiceConnection.hpp>

namespace ostrel::program {

std::optional<std::string> machineSettingMissing() {
    if (!ostrel::platform::service::outsideAnyMachine())
        return std::nullopt;
    return noMachineMessage();
}

std::optional<std::string> serviceMissingAtSetting() {
    using namespace ostrel::platform::service;
    if (auto missing = machineSettingMissing())
        return missing;
    const auto root = machineRootFromSetting();
    if (!root)
        return std::nullopt;
    ServiceStatus status{};
    std::string error;
    // Opens a connection merely as a probe and drops it at once. Only notRunning yields the
    // message.
    if (ServiceConnection::open(*root, status, error) || status != ServiceStatus::notRunning)
        return std::nullopt;
    return noServiceMessage(root->folder);
}

} // namespace ostrel::program
