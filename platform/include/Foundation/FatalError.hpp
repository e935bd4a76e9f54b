// The language runtime's fatal-error routine: writes "Fatal error: ", the
// message and the caller's source location to standard error, then ends the
// process abnormally (SIGABRT) without returning to any caller or running
// exit handlers.
#pragma once

#include <string_view>

[[noreturn]] void fatalError(std::string_view message, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE());
