// The code of a running process as the kernel knows it: the executable that
// /proc/<pid>/exe opens, never a path or name the process gives for itself.
// Opened once, when the code object is made, so that the bytes verified are
// those of the executable the process ran then; a process that has ended or
// run another program since is no longer the same code.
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
    ProcessCode(std::int32_t pid, std::uint64_t startTime, int descriptor, std::filesystem::path location);

    const std::int32_t pid_;
    const std::uint64_t startTime_; // distinguishes the process from a later one given the same pid
    const int descriptor_;
    const std::filesystem::path location_;
};

} // namespace ostrel::platform
