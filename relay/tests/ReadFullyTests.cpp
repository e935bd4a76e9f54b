/*
 * Tests readFully() and widenPipe() on real pipes. One test lets a thread block in a read,
 * interrupts it with a signal and feeds it in small pieces; the others cover the outcomes, a whole
 * frame sent in uneven pieces, and the pipe's capacity. The interruption test depends on Linux's
 * /proc to know when the reader sleeps, because a signal or write sent earlier would not reach a
 * blocked read.
 */
#include "ReadFully.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrel::relay {
namespace {

// Owns both ends of a pipe, with -1 standing for a closed end.
class Pipe {
public:
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    // Repeats after short writes. The fatal assertion only leaves this function, so a failed write
    // ends the loop but not the calling test.
    void write(const void* data, std::size_t size) {
        const auto* next = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            const ssize_t written = ::write(writeEnd, next, size);
            ASSERT_GT(written, 0);
            next += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    void closeWrite() {
        if (writeEnd >= 0)
            ::close(writeEnd);
        // Makes a second call, or the destructor after it, do nothing instead of closing a
        // descriptor number that may have been reused.
        writeEnd = -1;
    }
    void closeRead() {
        if (readEnd >= 0)
            ::close(readEnd);
        readEnd = -1;
    }
    // The number of bytes written but not yet read.
    int waiting() const {
        int bytes = 0;
        ::ioctl(readEnd, FIONREAD, &bytes);
        return bytes;
    }
    int readEnd = -1;
    int writeEnd = -1;
};

// Waits for a condition that a real thread must bring about.
bool eventually(const std::function<bool()>& condition) {
    // The limit only bounds a failing run; a condition that holds returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The scheduler state of one of our threads: 'S' while it sleeps in a system call.
char threadState(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the thread name in parentheses. The name may itself contain ") ",
    // so the last one is searched: "7 (a) b) S 1" gives 'S'. A thread that has gone leaves no text
    // and gives '?'.
    const auto end = text.rfind(") ");
    return end == std::string::npos ? '?' : text[end + 2];
}

// Atomic because the handler runs on the reader's thread while the test's thread polls the count.
std::atomic<int> signalsHandled{0};
void countSignal(int) {
    signalsHandled.fetch_add(1, std::memory_order_relaxed);
}

// A handler without SA_RESTART: a read blocked in this process fails with EINTR.
class InterruptingSignal {
public:
    // Saves the former action for the destructor to restore and starts the count at zero.
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous);
        signalsHandled = 0;
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous, nullptr); }

private:
    struct sigaction previous {};
};

TEST(ReadFully, RepeatsInterruptedReadsAndContinuesAfterShortReads) {
    // Has to be in place before the first pthread_kill, since SIGUSR1 by default ends the process.
    InterruptingSignal signal;
    Pipe pipe;
    std::vector<std::uint8_t> sent(100);
    std::iota(sent.begin(), sent.end(), std::uint8_t{1});
    std::vector<std::uint8_t> received(100, 0);
    // Stays 0 until the thread has published its id, so `blocked` cannot look up a wrong thread.
    std::atomic<pid_t> readerId{0};
    ReadOutcome outcome = ReadOutcome::failed;

    std::thread reader([&] {
        readerId = ::gettid();
        outcome = readFully(pipe.readEnd, received.data(), received.size());
    });
    // However the test ends, the reader sees the end of input and is joined.
    struct JoinReader {
        // Closing the write end wakes a blocked read. Without the join, a failed assertion would
        // destroy a joinable std::thread, which terminates the process.
        Pipe& pipe;
        std::thread& reader;
        ~JoinReader() {
            pipe.closeWrite();
            if (reader.joinable())
                reader.join();
        }
    } joinReader{pipe, reader};
    // Blocked in read with nothing left in the pipe.
    const auto blocked = [&] { return readerId != 0 && threadState(readerId) == 'S' && pipe.waiting() == 0; };

    ASSERT_TRUE(eventually(blocked));
    pthread_kill(reader.native_handle(), SIGUSR1);
    // Asleep again after the handler ran: the read failed with EINTR and was repeated, not
    // reported.
    ASSERT_TRUE(eventually([&] { return signalsHandled == 1 && blocked(); }));
    pipe.write(sent.data(), 30);
    ASSERT_TRUE(eventually(blocked)); // took the 30 bytes and waits for the rest
    pthread_kill(reader.native_handle(), SIGUSR1);
    ASSERT_TRUE(eventually([&] { return signalsHandled == 2 && blocked(); }));
    // The 100 bytes arrive as 30, 1 and 69, with a second interruption after the first 30, so
    // progress has to survive it.
    pipe.write(sent.data() + 30, 1);
    ASSERT_TRUE(eventually(blocked));
    pipe.write(sent.data() + 31, 69);
    pipe.closeWrite();
    // Joined before `outcome` and `received` are read, because the thread writes them without a
    // lock.
    reader.join();

    EXPECT_EQ(outcome, ReadOutcome::complete);
    EXPECT_EQ(received, sent);
}

TEST(ReadFully, TellsEndOfInputAndFailedReads) {
    struct Case {
        const char* name;
        std::size_t written; // bytes in the pipe before its write end closes
        std::size_t requested;
        bool writeEndOnly; // read from the pipe's write end: EBADF
        ReadOutcome expected;
    };
    // Zero bytes asked counts as complete even at the end of input, while 5 of 12 counts as the
    // end and not as a partial success.
    const Case cases[] = {
        {"nothing before the end", 0, 12, false, ReadOutcome::endOfInput},
        {"5 of 12 bytes before the end", 5, 12, false, ReadOutcome::endOfInput},
        {"all 12 bytes, then the end", 12, 12, false, ReadOutcome::complete},
        {"zero bytes asked of a closed pipe", 0, 0, false, ReadOutcome::complete},
        {"a descriptor that cannot be read", 0, 12, true, ReadOutcome::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        std::vector<std::uint8_t> bytes(c.written, 0x42);
        // At most 12 bytes, which fit in the pipe, so no second thread is needed.
        pipe.write(bytes.data(), bytes.size());
        std::vector<std::uint8_t> buffer(c.requested);
        int descriptor = pipe.readEnd;
        // The last case keeps its write end open, because that is the descriptor being read.
        if (!c.writeEndOnly)
            pipe.closeWrite();
        else
            descriptor = pipe.writeEnd;
        EXPECT_EQ(readFully(descriptor, buffer.data(), buffer.size()), c.expected);
    }
    std::uint8_t byte = 0;
    EXPECT_EQ(readFully(-1, &byte, 1), ReadOutcome::failed);
}

TEST(ReadFully, ReadsAVideoFrameThroughAPipeWrittenInOddPieces) {
    Pipe pipe;
    std::vector<std::uint8_t> sent(3'686'400);
    // The second term shifts the pattern every 4,093 bytes, so a lost or displaced block shows up.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 31 + i / 4'093);
    // The frame is larger than a pipe holds by default, so writing and reading have to run at the
    // same time.
    std::thread writer([&] {
        // The pieces grow as 1, 4, 13, 40 and so on, wrapping below 70,002; the last is cut to
        // what remains.
        for (std::size_t offset = 0, piece = 1; offset < sent.size();
             offset += piece, piece = piece * 3 % 70'001 + 1)
            pipe.write(sent.data() + offset, std::min(piece, sent.size() - offset));
        pipe.closeWrite();
    });
    std::vector<std::uint8_t> received(sent.size());
    EXPECT_EQ(readFully(pipe.readEnd, received.data(), received.size()), ReadOutcome::complete);
    writer.join();
    EXPECT_EQ(received, sent);
}

TEST(ReadFully, WidensAPipeButNeverShrinksIt) {
    Pipe pipe;
    const int before = ::fcntl(pipe.readEnd, F_GETPIPE_SZ);
    widenPipe(pipe.readEnd, 3'686'400);
    EXPECT_GT(::fcntl(pipe.readEnd, F_GETPIPE_SZ), before);
    // Read back instead of assumed, because the kernel may round the requested size.
    const int larger = ::fcntl(pipe.readEnd, F_GETPIPE_SZ);
    widenPipe(pipe.readEnd, 4'096);
    EXPECT_EQ(::fcntl(pipe.readEnd, F_GETPIPE_SZ), larger) << "never shrunk";
}

} // namespace
} // namespace ostrel::relay
