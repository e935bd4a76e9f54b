// The code of a running process as the kernel knows it: the executable that
// /proc/<pid>/exe opens, never a path or name the process gives for itself.
// Opened once, when the code object is made, so that the bytes verified are
// those of the executable the process ran then; a process that has ended or
// run another program since is no longer the same code. The process itself
// is held by a process descriptor (pidfd), which names that process alone:
// a later process given the same pid, even within the same clock tick (which
// a start time cannot tell apart), is not it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::platform {

class ProcessCode {
public:
    // Nothing when no process with that pid can be seen.
    static std::unique_ptr<ProcessCode> open(std::int32_t pid);
    ~ProcessCode();
    ProcessCode(const ProcessCode&) = delete;
    ProcessCode& operator=(const ProcessCode&) = delete;

    // True while the process that was opened runs and still runs that executable.
    bool sameProcess() const;
    // The executable's bytes; nothing when they cannot be read.
    std::optional<std::string> readExecutable() const;
    // Where the executable lay when the process was opened (for its bundle).
    const std::filesystem::path& location() const { return location_; }

private:
    ProcessCode(std::int32_t pid, int process, int executable, std::filesystem::path location);

    const std::int32_t pid_;
    const int process_;    // the pidfd: readable once the process has ended
    const int executable_; // the executable it ran when opened
    const std::filesystem::path location_;
};

} // namespace ostrel::platform
