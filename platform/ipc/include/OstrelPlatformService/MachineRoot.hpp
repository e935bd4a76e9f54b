// Where a simulated machine keeps what it has: the folder that the
// OSTREL_PLATFORM_ROOT setting names, private to the user who made it.
//
//   <root>/platform.sock     the service's socket (0600)
//   <root>/platform.lock     held (flock) by the running service; its pid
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
    std::filesystem::path trust() const { return folder / "Trust"; }
    std::filesystem::path logs() const { return folder / "Logs"; }
    std::filesystem::path systemLog() const { return logs() / "system.log"; }
};

// For a program given its machine's root on its command line: this process's
// platform calls, and the processes it starts, belong to that machine.
void joinMachine(const MachineRoot& root);

} // namespace ostrel::platform::service
