/*
 * Writes each log line to an optional file and keeps the latest ones in memory, where tests can
 * read or clear them. One mutex covers both, so the file and the memory hold the lines in the same
 * order.
 */
#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

namespace ostrel::platform {
namespace {

constexpr std::size_t keptMessages = 10'000;

struct SystemLog {
    std::mutex mutex;
    std::deque<std::string> messages;
    std::FILE* file = nullptr;
    bool fileOpened = false;
};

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
        // Set before the attempt, so the environment is consulted once; without a usable file,
        // messages are kept in memory only.
        log.fileOpened = true;
        const char* path = std::getenv("OSTREL_PLATFORM_SYSTEM_LOG");
        if (path != nullptr && *path != '\0')
            log.file = std::fopen(path, "a");
    }
    if (log.file != nullptr) {
        std::fprintf(log.file, "%s\n", line.c_str());
        // Flushed per line so that the text survives a process that aborts right after logging.
        std::fflush(log.file);
    }
    // At 10,000 messages the oldest makes room for the new one, so the count never passes the
    // limit.
    if (log.messages.size() == keptMessages)
        log.messages.pop_front();
    log.messages.push_back(std::move(line));
}

namespace testing {

std::vector<std::string> systemLogMessages() {
    auto& log = systemLog();
    std::lock_guard lock(log.mutex);
    return {log.messages.begin(), log.messages.end()};
}

// Empties the memory only; lines already in the file stay.
void clearSystemLog() {
    auto& log = systemLog();
    std::lock_guard lock(log.mutex);
    log.messages.clear();
}

} // namespace testing
} // namespace ostrel::platform
