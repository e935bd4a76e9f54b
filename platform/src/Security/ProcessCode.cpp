#include "ProcessCode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

namespace fs = std::filesystem;

namespace ostrel::platform {
namespace {

fs::path processFolder(std::int32_t pid) {
    return fs::path("/proc") / std::to_string(pid);
}

// The process's start time in clock ticks after boot (field 22 of its stat
// line), read after the command name, which may hold spaces and parentheses.
std::optional<std::uint64_t> startTimeOf(std::int32_t pid) {
    std::ifstream file(processFolder(pid) / "stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    // The fields after the name start with the third (the state).
    for (int index = 3; index < 22; ++index)
        if (!(fields >> field))
            return std::nullopt;
    std::uint64_t startTime = 0;
    if (!(fields >> startTime))
        return std::nullopt;
    return startTime;
}

bool sameFile(int descriptor, const fs::path& path) {
    struct stat opened {};
    struct stat current {};
    return fstat(descriptor, &opened) == 0 && stat(path.c_str(), &current) == 0 &&
           opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

} // namespace

ProcessCode::ProcessCode(std::int32_t pid, std::uint64_t startTime, int descriptor, fs::path location)
    : pid_(pid), startTime_(startTime), descriptor_(descriptor), location_(std::move(location)) {}

ProcessCode::~ProcessCode() {
    close(descriptor_);
}

std::unique_ptr<ProcessCode> ProcessCode::open(std::int32_t pid) {
    const std::optional<std::uint64_t> before = startTimeOf(pid);
    if (!before)
        return nullptr;
    const fs::path executable = processFolder(pid) / "exe";
    const int descriptor = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    std::error_code error;
    fs::path location = fs::read_symlink(executable, error);
    // Read again: had the pid been given to a new process in between, the
    // executable opened could be the new one's.
    if (error || startTimeOf(pid) != before) {
        close(descriptor);
        return nullptr;
    }
    return std::unique_ptr<ProcessCode>(new ProcessCode(pid, *before, descriptor, std::move(location)));
}

bool ProcessCode::sameProcess() const {
    return startTimeOf(pid_) == startTime_ && sameFile(descriptor_, processFolder(pid_) / "exe");
}

std::optional<std::string> ProcessCode::readExecutable() const {
    struct stat status {};
    if (fstat(descriptor_, &status) != 0)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count =
            pread(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(count);
    }
    return bytes;
}

} // namespace ostrel::platform
