#include "ReadFully.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ostrel::relay {

ReadOutcome readFully(int descriptor, void* buffer, std::size_t count) {
    auto* next = static_cast<char*>(buffer);
    std::size_t remaining = count;
    while (remaining > 0) {
        const ssize_t got = ::read(descriptor, next, remaining);
        if (got > 0) {
            next += got;
            remaining -= static_cast<std::size_t>(got);
        } else if (got == 0) {
            return ReadOutcome::endOfInput;
        } else if (errno != EINTR) {
            return ReadOutcome::failed;
        }
    }
    return ReadOutcome::complete;
}

void widenPipe([[maybe_unused]] int descriptor, [[maybe_unused]] std::size_t bytes) {
#ifdef F_SETPIPE_SZ
    // The kernel rounds up to a power of two of pages and refuses more than
    // its limit for unprivileged processes: halve until it agrees, and never
    // shrink a pipe that is already larger.
    const int current = ::fcntl(descriptor, F_GETPIPE_SZ);
    if (current < 0)
        return;
    for (std::size_t asked = bytes; asked > static_cast<std::size_t>(current); asked /= 2) {
        if (::fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(asked)) >= 0)
            return;
    }
#endif
}

} // namespace ostrel::relay
