// Helpers for tests of the platform service: a temporary machine root, the
// service as a child process (its own process group, killed with the test),
// raw frames, and waiting on events with a bound that only a failure reaches.
#pragma once

#include <OstrelPlatformService/MachineRoot.hpp>
#include <OstrelPlatformService/MessageCodec.hpp>
#include <OstrelPlatformService/ServiceConnection.hpp>

#include "ServiceEvents.hpp"
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::platform::service::testing {

class TemporaryRoot {
public:
    TemporaryRoot() {
        char pattern[] = "/tmp/ostrel-service-XXXXXX";
        parent_ = ::mkdtemp(pattern);
        root.folder = parent_ / "machine";
    }
    ~TemporaryRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(parent_, ignored);
    }
    const std::filesystem::path& parent() const { return parent_; }

    MachineRoot root;

private:
    std::filesystem::path parent_;
};

// A child process with its stdout and stderr on pipes, in its own process
// group, killed (group and all) when this object goes, and by the kernel
// when the test process dies.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (auto& setting : environment)
                ::putenv(setting.data());
            std::vector<char*> argv;
            for (auto& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }

    // The next line of standard output, or "" when it ended or the bound passed.
    std::string readLine() { return readLineFrom(out_, outBuffer_); }
    std::string readAllErrors() {
        std::string all;
        for (std::string line; !(line = readLineFrom(err_, errBuffer_)).empty();)
            all += line + "\n";
        return all;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -signal when a signal ended it.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    static std::string readLineFrom(int fd, std::string& buffer) {
        const auto deadline = std::chrono::steady_clock::now() + failureBound;
        for (;;) {
            if (auto end = buffer.find('\n'); end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0)
                return {};
            char bytes[4096];
            const ssize_t count = ::read(fd, bytes, sizeof bytes);
            if (count <= 0)
                return std::exchange(buffer, {});
            buffer.append(bytes, std::size_t(count));
        }
    }

    int pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::string outBuffer_;
    std::string errBuffer_;
};

inline std::unique_ptr<ServiceConnection> connectTo(const MachineRoot& root) {
    ServiceStatus status;
    std::string error;
    auto connection = ServiceConnection::open(root, status, error);
    EXPECT_EQ(status, ServiceStatus::ok) << error;
    return connection;
}

// A raw connection for sending what a well-behaved client never would.
inline UniqueFd rawConnection(const MachineRoot& root) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, root.socket().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return socket;
}

// True when the peer closed `socket` (reads end) within the bound.
inline bool closedByPeer(int socket) {
    const auto deadline = std::chrono::steady_clock::now() + failureBound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{socket, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0)
            return false;
        char bytes[4096];
        const ssize_t count = ::recv(socket, bytes, sizeof bytes, MSG_DONTWAIT);
        if (count == 0 || (count < 0 && errno == ECONNRESET))
            return true;
    }
}

inline UniqueFd memfdWith(const std::string& text) {
    UniqueFd memory(::memfd_create("ostrel-test", MFD_CLOEXEC));
    EXPECT_EQ(::write(memory.get(), text.data(), text.size()), ssize_t(text.size()));
    return memory;
}

inline std::string contentsOf(int descriptor) {
    std::string text(4096, '\0');
    const ssize_t count = ::pread(descriptor, text.data(), text.size(), 0);
    text.resize(count > 0 ? std::size_t(count) : 0);
    return text;
}

// The whole text of a file (empty when it cannot be read).
inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A process that prints one line and ends: that line, its standard error
// and its exit status.
struct FinishedProcess {
    std::string line;
    std::string errors;
    int exit = -1;
};
inline FinishedProcess runToEnd(std::vector<std::string> arguments, std::vector<std::string> environment) {
    ChildProcess child(std::move(arguments), std::move(environment));
    FinishedProcess finished;
    finished.line = child.readLine();
    finished.errors = child.readAllErrors();
    finished.exit = child.wait();
    return finished;
}

// The next event `name` whose body's "pid" is `pid` (those before it are
// dropped), or null when none came within the bound.
inline nlohmann::json waitForEventOf(EventRecorder& events, const std::string& name, int pid) {
    for (;;) {
        auto event = events.waitFor(name);
        if (!event)
            return nlohmann::json();
        if (event->body.value("pid", 0) == pid)
            return event->body;
    }
}

#ifdef OSTREL_PLATFORM_SERVICE_PATH
// Tests that run processes on a fresh machine: its service over a temporary
// root, ready, and a connection subscribed to the event topics given.
class ServiceMachineTest : public ::testing::Test {
protected:
    explicit ServiceMachineTest(std::vector<std::string> topics) : topics_(std::move(topics)) {}

    void SetUp() override {
        const std::string line = service.readLine();
        const nlohmann::json ready = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(ready.is_object() && ready.value("event", "") == "ready") << line;
        monitor = connectTo(root);
        ASSERT_TRUE(monitor);
        events.attach(*monitor);
        ASSERT_TRUE(monitor->request(protocol::common::subscribe, {{"topics", topics_}}).ok());
    }

    std::vector<std::string> machine() const { return {"OSTREL_PLATFORM_ROOT=" + root.folder.string()}; }
    // A process of this machine, run to its end.
    FinishedProcess runToEnd(std::vector<std::string> arguments) {
        return testing::runToEnd(std::move(arguments), machine());
    }
    nlohmann::json waitFor(const std::string& name, int pid) { return waitForEventOf(events, name, pid); }

    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    ChildProcess service{{OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string()}};
    EventRecorder events;
    std::unique_ptr<ServiceConnection> monitor;

private:
    std::vector<std::string> topics_;
};
#endif

inline std::vector<std::uint8_t> lengthPrefixed(const std::vector<std::uint8_t>& payload,
                                                std::uint32_t declared) {
    // Sized once and filled in place: growing a 4-byte vector by insert trips
    // a false -Warray-bounds of GCC 12 at -O3.
    std::vector<std::uint8_t> frame(4 + payload.size());
    for (std::size_t i = 0; i < 4; ++i)
        frame[i] = std::uint8_t(declared >> (8 * i));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return frame;
}

} // namespace ostrel::platform::service::testing
