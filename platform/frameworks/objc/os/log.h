// Objective-C-side declarations of the unified log's C interface that the
// Mac skins use, for their type check here (see Foundation/Foundation.h).
#pragma once

typedef struct os_log_s* os_log_t;
extern "C" struct os_log_s _os_log_default;
#define OS_LOG_DEFAULT (&_os_log_default)

extern "C" os_log_t os_log_create(const char* subsystem, const char* category);
extern "C" void ostrel_os_log_fault(os_log_t log, const char* format, ...);
// On the platform a macro over a constant format with privacy qualifiers
// ("%{public}s"), which printf-style checking would refuse.
#define os_log_fault(log, format, ...) ostrel_os_log_fault(log, format, ##__VA_ARGS__)
