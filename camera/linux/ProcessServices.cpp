// The process services the camera's core asks of its platform: the fatal
// error and the main bundle's info dictionary, here over standard error and
// the stand-in's NSBundle.
#include "CameraFramework.hpp"

#include <Foundation/NSBundle.hpp>

#include <any>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ostrel::camera {

void fatalError(const std::string& message, const char* file, int line) {
    // Only the file's own name: build folders are no business of the reader.
    std::string_view name = file != nullptr ? file : "";
    if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const std::string text =
        "Fatal error: " + message + ": file " + std::string(name) + ", line " + std::to_string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

std::optional<std::string> mainBundleInfoString(const char* key) {
    const std::any value = NSBundle::mainBundle()->objectForInfoDictionaryKey(key);
    if (const auto* text = std::any_cast<std::string>(&value))
        return *text;
    return std::nullopt;
}

} // namespace ostrel::camera
