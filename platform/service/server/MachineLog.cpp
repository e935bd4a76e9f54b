#include "MachineLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

extern char* program_invocation_short_name;

namespace ostrel::platform::service {

std::string machineLogLine(std::string_view subsystem, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, "%s.%03dZ %s[%d] ", stamp, int(milliseconds),
                  program_invocation_short_name, int(::getpid()));
    std::string line(prefix);
    line.append(subsystem).append(": ").append(message);
    return line;
}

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
