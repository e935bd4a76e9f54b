/*
 * Sends each message to as many as three places: a bounded list in memory, the file named by the
 * setting, and the log shared by a machine's processes. One mutex covers all three, so messages
 * keep the same order in each. Both files are opened at the first message and kept open, so a
 * setting changed after that has no effect.
 */
#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

// Set by glibc to the program's name without its directory.
extern char* program_invocation_short_name;

namespace ostrel::platform {
namespace {

constexpr std::size_t keptMessages = 10'000;

struct SystemLog {
    std::mutex mutex;
    std::deque<std::string> messages;
    std::FILE* file = nullptr;
    // Set before the files are tried, so a failed open is not repeated for every message.
    bool fileOpened = false;
    // Descriptor of the machine's log, or -1 outside a machine or when it could not be opened.
    int machineLog = -1;
};

// The log every process of a simulated machine appends to, as
// "<UTC time> <process>[<pid>] <subsystem>: <message>"; only when the
// machine's root exists (its service made it).
int openMachineLog() {
    const auto root = machineRootFolder();
    if (!root)
        return -1;
    const std::string path = (*root / "Logs" / "system.log").string();
    // O_CREAT makes the file but not its folder; without the Logs folder this returns -1.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

} // namespace

std::string machineLogLine(std::string_view subsystem, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part below one second, from the same clock reading: 45 ms past the second is printed as
    // ".045Z".
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char prefix[160];
    // snprintf limits the prefix to 159 characters; subsystem and message are appended to the
    // string afterwards and are never cut.
    std::snprintf(prefix, sizeof prefix, "%s.%03dZ %s[%d] ", stamp, int(milliseconds),
                  program_invocation_short_name, int(::getpid()));
    std::string line(prefix);
    line.append(subsystem).append(": ").append(message);
    return line;
}

namespace {

void appendMachineLogLine(int file, std::string_view subsystem, std::string_view message) {
    // One write per line: O_APPEND keeps the lines of several processes whole.
    const std::string whole = machineLogLine(subsystem, message) + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(file, whole.data(), whole.size());
}

SystemLog& systemLog() {
    static SystemLog* instance = new SystemLog; // static destructors may still log
    return *instance;
}

} // namespace

void writeSystemLog(std::string_view subsystem, std::string_view message) {
    std::string line;
    line.reserve(subsystem.size() + message.size() + 2);
    line.append(subsystem).append(": ").append(message);
    auto& log = systemLog();
    std::lock_guard lock(log.mutex);
    if (!log.fileOpened) {
        log.fileOpened = true;
        const char* path = std::getenv("OSTREL_PLATFORM_SYSTEM_LOG");
        if (path != nullptr && *path != '\0')
            log.file = std::fopen(path, "a");
        // Runs with the log's mutex held, so nothing reached from here may write to the system
        // log.
        log.machineLog = openMachineLog();
    }
    if (log.machineLog >= 0)
        appendMachineLogLine(log.machineLog, subsystem, message);
    if (log.file != nullptr) {
        std::fprintf(log.file, "%s\n", line.c_str());
        // Flushed after each line, so a reader sees it at once and a later crash does not lose it.
        std::fflush(log.file);
    }
    // Each call adds one message under the lock, so testing for equality is enough: message 10,001
    // pushes out the first.
    if (log.messages.size() == keptMessages)
        log.messages.pop_front();
    log.messages.push_back(std::move(line));
}

namespace testing {

// Returns a copy, oldest first, in the form "<subsystem>: <message>" without time or process.
std::vector<std::string> systemLogMessages() {
    auto& log = systemLog();
    std::lock_guard lock(log.mutex);
    return {log.messages.begin(), log.messages.end()};
}

// Empties only the list in memory; lines already in the files stay, and the files remain open.
void clearSystemLog() {
    auto& log = systemLog();
    std::lock_guard lock(log.mutex);
    log.messages.clear();
}

} // namespace testing
} // namespace ostrel::platform
