#include "EventGate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ostrel::platform {
namespace {

// Waits on a named pipe at `path` until a writer has opened and closed it. A
// writer that came first and found no pipe made a plain file there: the gate
// is then already open.
void waitForWriter(const char* path) {
    if (mkfifo(path, 0600) != 0 && errno != EEXIST)
        std::abort(); // a broken setting is a broken test setup
    int fd = -1;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC); // blocks until a writer opens the pipe
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        std::abort();
    char ignored[64];
    ssize_t count = 0;
    do
        count = read(fd, ignored, sizeof ignored);
    while (count > 0 || (count < 0 && errno == EINTR));
    close(fd);
}

} // namespace

void passEventGate() {
    static bool passed = false; // the manager's queue is serial
    if (passed)
        return;
    passed = true;
    const char* path = std::getenv("OSTREL_PLATFORM_SYSTEM_EXTENSIONS_GATE");
    if (path != nullptr && *path != '\0')
        waitForWriter(path);
}

} // namespace ostrel::platform
