#include "ProcessCode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace ostrel::platform {
namespace {

fs::path processFolder(std::int32_t pid) {
    return fs::path("/proc") / std::to_string(pid);
}

// A process descriptor for the process that has `pid` now; -1 when none has.
int openProcess(std::int32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A process descriptor reads as ready once its process has ended, whether or
// not it has been reaped; a descriptor that cannot be asked counts as ended.
bool ended(int process) {
    pollfd ready{process, POLLIN, 0};
    return ::poll(&ready, 1, 0) != 0;
}

bool sameFile(int descriptor, const fs::path& path) {
    struct stat opened {};
    struct stat current {};
    return fstat(descriptor, &opened) == 0 && stat(path.c_str(), &current) == 0 &&
           opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

} // namespace

ProcessCode::ProcessCode(std::int32_t pid, int process, int executable, fs::path location)
    : pid_(pid), process_(process), executable_(executable), location_(std::move(location)) {}

ProcessCode::~ProcessCode() {
    close(executable_);
    close(process_);
}

std::unique_ptr<ProcessCode> ProcessCode::open(std::int32_t pid) {
    const int process = openProcess(pid);
    if (process < 0)
        return nullptr;
    const fs::path link = processFolder(pid) / "exe";
    const int executable = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    std::error_code error;
    fs::path location = executable >= 0 ? fs::read_symlink(link, error) : fs::path();
    // Asked after the executable was opened: had the process ended in
    // between, its pid, and so the executable opened, could be another's.
    if (executable < 0 || error || ended(process)) {
        if (executable >= 0)
            close(executable);
        close(process);
        return nullptr;
    }
    return std::unique_ptr<ProcessCode>(new ProcessCode(pid, process, executable, std::move(location)));
}

bool ProcessCode::sameProcess() const {
    // Ended is asked last, for the same reason as in open().
    return sameFile(executable_, processFolder(pid_) / "exe") && !ended(process_);
}

std::optional<std::string> ProcessCode::readExecutable() const {
    struct stat status {};
    if (fstat(executable_, &status) != 0)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count =
            pread(executable_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(count);
    }
    return bytes;
}

} // namespace ostrel::platform
