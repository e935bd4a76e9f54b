// The baseline reader of the stream benchmark: takes standard input with the
// read system call and does nothing else with it.
//
//   PipeDrain [--frame-memory | --packets [--frames-in-turn N]] [--pipe-bytes N]
//
// By default every read goes to the start of a buffer of one video frame, so
// the bytes land in the few cache-warm kilobytes one pipe read fills: the
// cheapest a reader of the pipe can be. With --frame-memory each read goes on
// where the last stopped, so every byte of a video packet lands at its own
// place in memory of one packet's size, as a reader that keeps the frame
// must; it tells how much of the bridge's extra cost is only where the bytes
// land. With --packets it reads as a reader of media packets must: each
// packet's header on its own, then exactly the payload the header announces
// into one frame's memory, so it makes the reads the bridge makes and no
// read runs into the next packet; with --frames-in-turn each payload goes to
// the next of N frame buffers in turn, as a reader that hands each frame on
// and reads the next while the last is still held must. --pipe-bytes sizes the pipe as the bridge
// sizes its own (the same request, halved until the system agrees), so both
// read through a pipe of the same size. Once set up it writes the bridge's
// ready line, so that both are timed from the same point.
#include <Ostrel/Shared.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::size_t headerBytes = 12;
constexpr std::size_t packetBytes = headerBytes + ostrel::programVideoFormat.frameBytes();

void widenPipe(std::size_t bytes) {
    const int current = ::fcntl(STDIN_FILENO, F_GETPIPE_SZ);
    if (current < 0)
        return;
    for (std::size_t asked = bytes; asked > static_cast<std::size_t>(current); asked /= 2) {
        if (::fcntl(STDIN_FILENO, F_SETPIPE_SZ, static_cast<int>(asked)) >= 0)
            return;
    }
}

// 1 when all `count` bytes arrived, 0 at the end of input, -1 on an error.
int readFully(char* into, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::read(STDIN_FILENO, into, count);
        if (got > 0) {
            into += got;
            count -= static_cast<std::size_t>(got);
        } else if (got == 0) {
            return 0;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return 1;
}

void reportReady() {
    static const char line[] = "{\"state\":\"ready\"}\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line, sizeof line - 1);
}

int drainPackets(std::size_t framesInTurn) {
    const auto memory = std::make_unique<char[]>(framesInTurn * packetBytes);
    reportReady();
    unsigned char header[headerBytes];
    for (std::size_t packet = 0;; ++packet) {
        char* frame = memory.get() + packet % framesInTurn * packetBytes;
        const int got = readFully(reinterpret_cast<char*>(header), headerBytes);
        if (got <= 0)
            return got == 0 ? 0 : 1;
        const std::size_t length = std::size_t(header[8]) | std::size_t(header[9]) << 8 |
                                   std::size_t(header[10]) << 16 | std::size_t(header[11]) << 24;
        if (length > packetBytes - headerBytes || readFully(frame, length) != 1)
            return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    bool frameMemory = false;
    bool packets = false;
    std::size_t framesInTurn = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--frame-memory")
            frameMemory = true;
        else if (option == "--packets")
            packets = true;
        else if (option == "--frames-in-turn" && i + 1 < argc)
            framesInTurn = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        else if (option == "--pipe-bytes" && i + 1 < argc)
            widenPipe(std::strtoull(argv[++i], nullptr, 10));
    }
    if (packets)
        return drainPackets(framesInTurn);
    const auto buffer = std::make_unique<char[]>(packetBytes);
    reportReady();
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
