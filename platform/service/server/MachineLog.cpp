/*
 * Appends each message to the log file and then passes the same line, without its newline, to the
 * listener. If the file could not be opened, the listener still gets the lines.
 */
#include "MachineLog.hpp"

#include <OstrelPlatform/SystemLog.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::platform::service {

MachineLog::MachineLog(const std::filesystem::path& file)
    : file_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

void MachineLog::write(std::string_view subsystem, std::string_view message) {
    std::string line = machineLogLine(subsystem, message);
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(mutex_);
        if (file_) {
            std::string written = line + '\n';
            // One write per line: O_APPEND keeps lines of several processes whole.
            [[maybe_unused]] const ssize_t ignored = ::write(file_.get(), written.data(), written.size());
        }
        // Copied under the lock and called after it is released, so a listener may itself call
        // write() or setListener() without deadlock.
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
