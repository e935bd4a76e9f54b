#include <Foundation/FatalError.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

void fatalError(std::string_view message, const char* file, int line) {
    // Only the file's own name: build folders are no business of the reader.
    std::string_view name = file != nullptr ? file : "";
    if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const std::string text = "Fatal error: " + std::string(message) + ": file " + std::string(name) +
                             ", line " + std::to_string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::abort();
}
