// The stand-in for the platform's unified system log: what a framework or a
// kit running inside a process would hand to os_log.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::platform {

// Kept in memory (the last messages, for tests) and appended to the file
// named by the OSTREL_PLATFORM_SYSTEM_LOG setting when that is set; never
// written to standard output or standard error. Any thread; not real-time
// safe (locks, allocates).
void writeSystemLog(std::string_view subsystem, std::string_view message);

// One line of a machine's system log, without its line break:
// "<UTC time> <process>[<pid>] <subsystem>: <message>". The same form for
// every process of a machine and for its service. Any thread.
std::string machineLogLine(std::string_view subsystem, std::string_view message);

} // namespace ostrel::platform
