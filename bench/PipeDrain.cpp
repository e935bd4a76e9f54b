// The baseline reader of the stream benchmark: takes standard input with the
// read system call and does nothing else with it.
//
//   PipeDrain [--frame-memory]
//
// By default every read goes to the start of a buffer of one video frame, so
// the bytes land in the few cache-warm kilobytes one pipe read fills: the
// cheapest a reader of the pipe can be. With --frame-memory each read goes on
// where the last stopped, so every byte of a video packet lands at its own
// place in memory of one packet's size, as a reader that keeps the frame
// must; it tells how much of the bridge's extra cost is only where the bytes
// land.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unistd.h>

int main(int argc, char** argv) {
    constexpr std::size_t packetBytes = 12 + 1280 * 720 * 4;
    const bool frameMemory = argc > 1 && std::strcmp(argv[1], "--frame-memory") == 0;
    const auto buffer = std::make_unique<char[]>(packetBytes);
    std::size_t offset = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.get() + offset, packetBytes - offset);
        if (got > 0) {
            if (frameMemory)
                offset = (offset + static_cast<std::size_t>(got)) % packetBytes;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got == 0 ? 0 : 1;
    }
}
