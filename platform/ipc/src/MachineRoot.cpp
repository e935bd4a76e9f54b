/*
 * Passes joining a machine on to the platform library and reads its lock file for signs of an
 * orderly stop.
 */
#include <OstrelPlatformService/MachineRoot.hpp>

#include <OstrelPlatform/WorldChoice.hpp>

#include <fstream>
#include <string>

namespace ostrel::platform::service {

void joinMachine(const MachineRoot& root) {
    ostrel::platform::joinMachine(root.folder);
}

bool serviceStoppedInOrder(const MachineRoot& root) {
    std::ifstream file(root.lock());
    std::string pid;
    // A lock file that is absent or blank counts as an orderly stop.
    return !(file >> pid) || pid.empty();
}

} // namespace ostrel::platform::service
