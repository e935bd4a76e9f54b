#include "MachineLog.hpp"

#include <OstrelPlatform/SystemLog.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrel::platform::service {

MachineLog::MachineLog(const std::filesystem::path& file)
    : path_(file), file_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (!file_)
        cannotWrite(errno);
}

void MachineLog::cannotWrite(int error) {
    if (unwritable_)
        return;
    unwritable_ = true;
    // The log is where the service would say this, so it says it where a
    // person starting the service looks; once, so a full disk does not turn
    // every line into a second one.
    std::fprintf(
        stderr, "OstrelPlatformService: cannot write the system log %s: %s; the service goes on without it\n",
        path_.c_str(), std::strerror(error));
}

void MachineLog::write(std::string_view subsystem, std::string_view message) {
    std::string line = machineLogLine(subsystem, message);
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(mutex_);
        if (file_) {
            std::string written = line + '\n';
            // One write per line: O_APPEND keeps lines of several processes whole.
            const ssize_t count = ::write(file_.get(), written.data(), written.size());
            if (count < 0 || std::size_t(count) != written.size())
                cannotWrite(count < 0 ? errno : ENOSPC);
        }
        listener = listener_;
    }
    if (listener)
        listener(line);
}

void MachineLog::setListener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

} // namespace ostrel::platform::service
