// The baseline reader of the stream benchmark: takes standard input with the
// read system call into a buffer of one video frame, as the bridge does, and
// does nothing else with it.
#include <cerrno>
#include <cstddef>
#include <memory>
#include <unistd.h>

int main() {
    constexpr std::size_t bufferBytes = 1280 * 720 * 4;
    const auto buffer = std::make_unique<char[]>(bufferBytes);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.get(), bufferBytes);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        return got == 0 ? 0 : 1;
    }
}
