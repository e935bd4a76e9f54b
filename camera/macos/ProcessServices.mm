// The process services the camera's core asks of its platform, on the Mac:
// the fatal error through the unified log, and the main bundle's info
// dictionary through NSBundle.
#import <Foundation/Foundation.h>

#include "CameraFramework.hpp"

#include <os/log.h>

#include <cstdlib>
#include <cstring>

namespace ostrel::camera {

void fatalError(const std::string& message, const char* file, int line) {
    // Only the file's own name: build folders are no business of the reader.
    const char* slash = file != nullptr ? std::strrchr(file, '/') : nullptr;
    const char* name = slash != nullptr ? slash + 1 : (file != nullptr ? file : "");
    os_log_fault(OS_LOG_DEFAULT, "Fatal error: %{public}s: file %{public}s, line %d", message.c_str(), name,
                 line);
    std::abort();
}

std::optional<std::string> mainBundleInfoString(const char* key) {
    NSString* name = [NSString stringWithUTF8String:key];
    id value = name != nil ? [NSBundle.mainBundle objectForInfoDictionaryKey:name] : nil;
    if (![value isKindOfClass:[NSString class]])
        return std::nullopt;
    const char* text = [(NSString*)value UTF8String];
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

} // namespace ostrel::camera
