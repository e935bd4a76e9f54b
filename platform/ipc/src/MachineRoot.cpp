#include <OstrelPlatformService/MachineRoot.hpp>

#include <OstrelPlatform/WorldChoice.hpp>

namespace ostrel::platform::service {

void joinMachine(const MachineRoot& root) {
    ostrel::platform::joinMachine(root.folder);
}

} // namespace ostrel::platform::service
