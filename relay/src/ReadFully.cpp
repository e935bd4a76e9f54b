#include "ReadFully.hpp"

#include <cerrno>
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

} // namespace ostrel::relay
