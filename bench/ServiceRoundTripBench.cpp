// A small request's round trip through the platform service's message layer
// (a client connection to a running OstrelPlatformService) against a raw
// socketpair ping-pong of the same bytes between two processes, measured in
// the same run, in alternating rounds. Goal: at most 2x the raw round trip.
#include <OstrelPlatformService/MessageCodec.hpp>
#include <OstrelPlatformService/ServiceConnection.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace ostrel::platform::service;
using Clock = std::chrono::steady_clock;

namespace {

// Each round's figure is the mean over this many round trips, so one slow trip is spread over
// 20,000.
constexpr int roundTripsPerRound = 20'000;
constexpr int rounds = 7;

// A stream socket may hand over a message in pieces, so this loops until all `size` bytes are in.
// End of input and a read error both give false; the echoing child uses that as its signal to
// stop.
bool readFully(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t count = ::read(fd, bytes, size);
        if (count <= 0)
            return false;
        bytes += count;
        size -= std::size_t(count);
    }
    return true;
}

// Nanoseconds per round trip of `size` bytes echoed by another process.
double rawPingPong(std::size_t size) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    const pid_t child = ::fork();
    // The child closes its copy of the parent's end first: while that copy stayed open, its read
    // would never see end of input and the parent's waitpid would hang.
    if (child == 0) {
        ::close(pair[0]);
        std::vector<char> buffer(size);
        while (readFully(pair[1], buffer.data(), size))
            if (::write(pair[1], buffer.data(), size) != ssize_t(size))
                break;
        ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<char> buffer(size, 'x');
    // Timed from after the fork to before the close and wait, so neither creating nor reaping the
    // process is counted.
    const auto start = Clock::now();
    for (int i = 0; i < roundTripsPerRound; ++i) {
        if (::write(pair[0], buffer.data(), size) != ssize_t(size) ||
            !readFully(pair[0], buffer.data(), size))
            std::abort();
    }
    const auto elapsed = Clock::now() - start;
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    // For example, 200 ms for the round is 200,000,000 / 20,000 = 10,000 ns per trip.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / roundTripsPerRound;
}

// Sends one request at a time over the connection the caller keeps open, so connecting is not in
// the figure. A failed request aborts the bench rather than being counted as a fast trip.
double serviceRoundTrip(ServiceConnection& connection) {
    const auto start = Clock::now();
    for (int i = 0; i < roundTripsPerRound; ++i) {
        if (!connection.request(protocol::common::echo, {{"n", i}}).ok())
            std::abort();
    }
    const auto elapsed = Clock::now() - start;
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / roundTripsPerRound;
}

struct ServiceProcess {
    // Stays -1 until start() forks; the destructor checks for it, since kill with -1 would signal
    // every process it may.
    pid_t pid = -1;
    std::filesystem::path parent;
    MachineRoot root;

    bool start() {
        char pattern[] = "/tmp/ostrel-bench-XXXXXX";
        parent = ::mkdtemp(pattern);
        root.folder = parent / "machine";
        int out[2];
        ::pipe2(out, O_CLOEXEC);
        pid = ::fork();
        // dup2 leaves descriptor 1 open across exec while the pipe's own descriptors close. If
        // exec fails, the exit closes the last write end, so the parent reads end of input at once
        // instead of waiting out its 10 seconds.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], 1);
            ::execl(OSTREL_PLATFORM_SERVICE_PATH, OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The ready line; a service that never prints it fails the bench.
        char line[512] = {};
        pollfd ready{out[0], POLLIN, 0};
        const bool started = ::poll(&ready, 1, 10'000) == 1 && ::read(out[0], line, sizeof line - 1) > 0 &&
                             std::string(line).find("\"ready\"") != std::string::npos;
        ::close(out[0]);
        return started;
    }
    // Waits for the service to exit before deleting the folder it works in. This also cleans up
    // after a start() that returned false.
    ~ServiceProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(parent, ignored);
    }
};

// Sorts its own copy and needs at least one value. With 7 rounds it takes index 3, the true
// middle; an even count would give the upper of the two.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    // Declared before the connection, so it is destroyed after it: the client side goes first,
    // then the service is stopped.
    ServiceProcess service;
    if (!service.start()) {
        std::fprintf(stderr, "ServiceRoundTripBench: the platform service did not start\n");
        return 1;
    }
    ServiceStatus status;
    std::string error;
    auto connection = ServiceConnection::open(service.root, status, error);
    if (!connection) {
        std::fprintf(stderr, "ServiceRoundTripBench: %s\n", error.c_str());
        return 1;
    }
    // Encodes a sample echo request only to learn its size, which the raw ping-pong then sends
    // each way.
    const std::size_t requestBytes =
        encodeFrame(Message::request(1, protocol::common::echo, {{"n", 1}})).size();
    serviceRoundTrip(*connection); // warm-up
    std::vector<double> raw, layered;
    for (int round = 0; round < rounds; ++round) {
        raw.push_back(rawPingPong(requestBytes));
        layered.push_back(serviceRoundTrip(*connection));
    }
    const double rawMedian = median(raw), layeredMedian = median(layered);
    std::printf("request size:                         %zu bytes\n", requestBytes);
    std::printf("raw socketpair ping-pong (baseline):  %.2f us per round trip\n", rawMedian / 1000);
    std::printf("service message layer (echo):         %.2f us per round trip\n", layeredMedian / 1000);
    std::printf("ratio:                                %.2fx (goal: at most 2x)\n",
                layeredMedian / rawMedian);
    // The exit code does not reflect the goal: a ratio above 2 still returns 0.
    return 0;
}
