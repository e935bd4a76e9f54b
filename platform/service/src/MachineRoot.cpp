/*
 * Takes the machine's root folder from OSTREL_PLATFORM_ROOT, where an empty value counts as unset
 * and a relative path is resolved against the current directory.
 */
#include <OstrelPlatformService/MachineRoot.hpp>

#include <cstdlib>

namespace ostrel::platform::service {

std::optional<MachineRoot> machineRootFromSetting() {
    const char* setting = std::getenv("OSTREL_PLATFORM_ROOT");
    if (setting == nullptr || *setting == '\0')
        return std::nullopt;
    return MachineRoot{std::filesystem::absolute(setting)};
}

} // namespace ostrel::platform::service
