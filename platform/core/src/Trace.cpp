#include <OstrelPlatform/Trace.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace ostrel::platform {

void traceEvent(std::string_view event) {
    // Opened once; a missing setting leaves the descriptor at -1.
    static const int descriptor = [] {
        const char* path = std::getenv("OSTREL_PLATFORM_TRACE");
        if (path == nullptr || *path == '\0')
            return -1;
        return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }();
    if (descriptor < 0)
        return;
    std::string line(event);
    line += '\n';
    // One write per line: O_APPEND keeps lines whole even from several threads.
    [[maybe_unused]] const ssize_t written = ::write(descriptor, line.data(), line.size());
}

} // namespace ostrel::platform
