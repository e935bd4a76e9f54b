/*
 * Prepares a machine's folders, takes the lock that admits one service to them, and numbers the
 * service's runs. start() calls these steps in that order: the folders are checked before anything
 * is written under them, and the run count is a read followed by a write, which only the lock
 * keeps from racing. What stops the service from serving throws RootUnavailable; failing to note
 * the pid or the new count does not.
 */
#include "MachineRootSetup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace ostrel::platform::service {
namespace fs = std::filesystem;

namespace {

// Tries mkdir first and examines the folder only on EEXIST, so no other process can slip in
// between a test for existence and the creation.
void makePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0)
        return;
    if (errno != EEXIST)
        throw RootUnavailable("cannot create " + folder.string() + ": " + std::strerror(errno));
    // lstat judges a symbolic link itself, so a link is refused even when it leads to a folder.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw RootUnavailable(folder.string() + " is not a folder");
    if (status.st_uid != ::geteuid())
        throw RootUnavailable(folder.string() + " belongs to another user");
    // Any bit for group or others refuses the folder: 0750 & 077 is 050, and the message says mode
    // 750.
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", unsigned(status.st_mode & 0777));
        throw RootUnavailable(folder.string() + " is open to other users (mode " + mode +
                              "); a machine's root must be private to its user");
    }
}

void copyAnchor(const MachineRoot& root, const fs::path& anchor) {
    std::error_code error;
    if (!fs::is_regular_file(anchor, error))
        throw RootUnavailable("no anchor certificate at " + anchor.string());
    const fs::path target = root.trust() / anchor.filename();
    // Copied beside the target and then renamed over it, so a reader finds the old anchor or the
    // new one whole, never half a file. Each step runs only while error is clear.
    const fs::path partial = root.trust() / (anchor.filename().string() + ".partial");
    fs::copy_file(anchor, partial, fs::copy_options::overwrite_existing, error);
    if (!error)
        fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, error);
    if (!error)
        fs::rename(partial, target, error);
    if (error)
        throw RootUnavailable("cannot copy the anchor into " + root.trust().string() + ": " +
                              error.message());
}

} // namespace

void prepareMachineRoot(const MachineRoot& root, const std::optional<fs::path>& trustAnchor) {
    // A failure here is not reported on its own: without the parent, the mkdir of the root fails
    // next and throws with its reason.
    std::error_code error;
    if (root.folder.has_parent_path())
        fs::create_directories(root.folder.parent_path(), error);
    makePrivateFolder(root.folder);
    makePrivateFolder(root.trust());
    makePrivateFolder(root.logs());
    if (trustAnchor)
        copyAnchor(root, *trustAnchor);
}

MachineRootLock::MachineRootLock(const MachineRoot& root)
    : file_(::open(root.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!file_)
        throw RootUnavailable("cannot open " + root.lock().string() + ": " + std::strerror(errno));
    if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
        // Reads at most 31 bytes into a zeroed buffer, so the text stays terminated. An empty file
        // leaves the pid out of the message.
        char holder[32] = {};
        [[maybe_unused]] const ssize_t ignored = ::pread(file_.get(), holder, sizeof holder - 1, 0);
        std::string pid(holder);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
            pid.pop_back();
        throw RootUnavailable("another platform service is already serving the machine at " +
                              root.folder.string() + (pid.empty() ? std::string() : " (pid " + pid + ")"));
    }
    // Only tells a person who holds it; the lock itself decides.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied only once the lock is held, and before writing: "99\n" put over "12345\n" would
    // otherwise leave "45\n" behind it.
    if (::ftruncate(file_.get(), 0) == 0) {
        [[maybe_unused]] const ssize_t ignored = ::pwrite(file_.get(), pid.data(), pid.size(), 0);
    }
}

// The descriptor stays open, so the lock is still held after the pid is gone.
void MachineRootLock::markStopped() {
    [[maybe_unused]] const int ignored = ::ftruncate(file_.get(), 0);
}

// The file holds the number of the next run: missing or unreadable gives 0 and stores 1, and a
// stored 1 gives 1 and stores 2.
std::uint32_t countServiceRun(const MachineRoot& root) {
    std::uint32_t run = 0;
    {
        std::ifstream file(root.runs());
        std::uint64_t before = 0;
        if (file >> before)
            run = static_cast<std::uint32_t>(before);
    }
    const std::filesystem::path written = root.runs().string() + ".new";
    {
        std::ofstream file(written, std::ios::trunc);
        file << std::uint64_t{run} + 1 << '\n';
        // On a failed write the old file stays in place, so the next run gets this same number
        // again.
        if (!file.flush())
            return run;
    }
    std::error_code ignored;
    std::filesystem::rename(written, root.runs(), ignored);
    return run;
}

} // namespace ostrel::platform::service
