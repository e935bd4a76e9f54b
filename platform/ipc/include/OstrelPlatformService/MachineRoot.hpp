// Where a simulated machine keeps what it has: the folder that the
// OSTREL_PLATFORM_ROOT setting names, private to the user who made it.
//
//   <root>/platform.sock     the service's socket (0600)
//   <root>/platform.lock     held (flock) by the running service; its pid,
//                            emptied when the service stops in order
//   <root>/platform.runs     how many times a service has served the root
//   <root>/Trust/*.pem       anchor certificates the machine trusts
//   <root>/Logs/system.log   the machine's system log
//   <root>/SystemExtensions/ installed system extensions and their record
#pragma once

#include <filesystem>

namespace ostrel::platform::service {

struct MachineRoot {
    std::filesystem::path folder;

    std::filesystem::path socket() const { return folder / "platform.sock"; }
    std::filesystem::path lock() const { return folder / "platform.lock"; }
    std::filesystem::path runs() const { return folder / "platform.runs"; }
    std::filesystem::path trust() const { return folder / "Trust"; }
    std::filesystem::path logs() const { return folder / "Logs"; }
    std::filesystem::path systemLog() const { return logs() / "system.log"; }
};

// For a program given its machine's root on its command line: this process's
// platform calls, and the processes it starts, belong to that machine.
void joinMachine(const MachineRoot& root);

// Whether the root's last service ended in order (SIGTERM/SIGINT: it emptied
// its lock file), rather than being killed: a daemon that lives beside the
// service ends with it in the first case and waits for the system to start
// it again in the second. True for a root that was never served.
bool serviceStoppedInOrder(const MachineRoot& root);

} // namespace ostrel::platform::service
