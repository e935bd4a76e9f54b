// The machine's system log as the service writes it: one line per message,
// "<UTC time> <process>[<pid>] <subsystem>: <message>", appended to
// <root>/Logs/system.log (which every process of the machine appends to in
// the same form) and handed to a listener (the service streams its lines to
// subscribers as "log" events).
//
// A log that cannot be written (a full disk, a file that cannot be opened)
// does not stop the service: it says so once on its standard error, and its
// lines still reach the listener.
//
// Threads: any; lines are written whole, in the order of the calls.
#pragma once

#include <OstrelPlatformService/UniqueFd.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel::platform::service {

class MachineLog {
public:
    explicit MachineLog(const std::filesystem::path& file);

    void write(std::string_view subsystem, std::string_view message);
    // Called with each line after it was written, outside the log's lock.
    void setListener(std::function<void(const std::string& line)> listener);

private:
    // Under the lock.
    void cannotWrite(int error);

    std::filesystem::path path_;
    UniqueFd file_;
    bool unwritable_ = false;
    std::mutex mutex_;
    std::function<void(const std::string&)> listener_;
};

} // namespace ostrel::platform::service
