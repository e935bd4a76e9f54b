// What the benchmarks of a whole simulated machine share: child processes
// in process groups of their own with their lines read on threads, killed
// (group and all) on every way out, the ending signals taken on a thread,
// the service's events with the time each came, and a fresh machine in a
// temporary folder (the platform service, auto-approving and trusting the
// build's anchor; the audio server with the built plug-in; the camera
// extension activated from a copy of Ostrel.app). The activation and the
// fed bridge's command lines are the tests' own
// (platform/tests/MachineTestSupport.hpp).
//
// A bench target includes it with the paths it names defined
// (OSTREL_PLATFORM_SERVICE_PATH, OSTREL_VIEWER_PATH, OSTREL_GENERATOR_PATH,
// OSTREL_AUDIO_SERVER_PATH, OSTREL_AUDIO_BUNDLE_PATH, OSTREL_APP_BUNDLE,
// OSTREL_BUILD_ANCHOR); bench/CameraMachine.cmake shows how.
#pragma once

#include <MachineTestSupport.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/ServiceConnection.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>
#include <ServiceEvents.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel::bench {

namespace fs = std::filesystem;
namespace protocol = ostrel::platform::service::protocol;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using ostrel::platform::machinetesting::FeedEnd;
using ostrel::platform::machinetesting::SerialQueue;
using ostrel::platform::service::MachineRoot;
using ostrel::platform::service::Message;
using ostrel::platform::service::ServiceConnection;
using ostrel::platform::service::ServiceStatus;
using ostrel::platform::service::testing::EventRecorder;
// Only a machine that does not work makes the bench wait this long.
using ostrel::platform::service::testing::failureBound;

inline double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What the signal thread must kill and remove when the run is interrupted.
// Slots are claimed and cleared by the main thread and read by the signal
// thread.
class Cleanup {
public:
    static Cleanup& shared() {
        static Cleanup cleanup;
        return cleanup;
    }
    void add(pid_t group) {
        for (auto& slot : groups_) {
            pid_t empty = 0;
            // acq_rel: the signal thread sees the slot either empty or whole.
            if (slot.compare_exchange_strong(empty, group, std::memory_order_acq_rel))
                return;
        }
        ::kill(-group, SIGKILL);
        throw std::runtime_error("too many child processes");
    }
    void remove(pid_t group) {
        for (auto& slot : groups_) {
            pid_t expected = group;
            if (slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
                return;
        }
    }
    void setFolder(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        folder_ = folder;
    }
    // Signal thread: every group killed, the machine's folder removed.
    void killAll() {
        for (auto& slot : groups_)
            if (const pid_t group = slot.exchange(0, std::memory_order_acq_rel); group > 0)
                ::kill(-group, SIGKILL);
        std::lock_guard lock(mutex_);
        std::error_code ignored;
        if (!folder_.empty())
            fs::remove_all(folder_, ignored);
    }

private:
    std::array<std::atomic<pid_t>, 64> groups_{};
    std::mutex mutex_;
    fs::path folder_;
};

// Blocks the ending signals in every thread (children unblock them before
// exec) and takes them on a thread of their own.
// `program` names the bench in the line it writes then.
inline void takeEndingSignals(const char* program) {
    static sigset_t ending;
    sigemptyset(&ending);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, number);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([program] {
        int number = 0;
        ::sigwait(&ending, &number);
        std::fprintf(stderr, "%s: %s, stopping the machine\n", program, ::strsignal(number));
        Cleanup::shared().killAll();
        ::_exit(128 + number);
    }).detach();
}

struct Line {
    std::string text;
    Clock::time_point at; // when this process read it
};

// A child process with its standard output read line by line on a thread
// of its own (so it never blocks on a full pipe) and its errors collected.
// Main thread only, except for the reader threads' own members.
class Child {
public:
    Child(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        for (char** variable = environ; *variable != nullptr; ++variable)
            environment.emplace_back(*variable);
        std::vector<char*> argv, envp;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (auto& setting : environment)
            envp.push_back(setting.data());
        envp.push_back(nullptr);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        Cleanup::shared().add(pid_);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        outReader_ = std::thread([this] { read(out_, true); });
        errReader_ = std::thread([this] { read(err_, false); });
    }
    ~Child() {
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
        // release: the readers see the flag after their next poll.
        stopping_.store(true, std::memory_order_release);
        outReader_.join();
        errReader_.join();
        ::close(out_);
        ::close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) { ::kill(pid_, number); }
    void signalGroup(int number) { ::kill(-pid_, number); }

    // The next line of standard output, or nothing when it ended or `bound` passed.
    std::optional<Line> nextLine(std::chrono::milliseconds bound = failureBound) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return !lines_.empty() || outEnded_; });
        if (lines_.empty())
            return std::nullopt;
        Line line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    // Reads lines until `wanted` holds for one parsed as a JSON object.
    std::optional<Line> lineContaining(const std::string& text) {
        while (auto line = nextLine())
            if (line->text.find(text) != std::string::npos)
                return line;
        return std::nullopt;
    }
    std::optional<Line> lineWhere(const std::function<bool(const json&)>& wanted,
                                  std::chrono::milliseconds bound = failureBound) {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            auto line =
                nextLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!line)
                return std::nullopt;
            const json parsed = json::parse(line->text, nullptr, false);
            if (parsed.is_object() && wanted(parsed))
                return line;
        }
        return std::nullopt;
    }
    std::string errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    // The exit status, or -signal when a signal ended it. What the group
    // left behind is killed while the unreaped leader still holds its id.
    int wait() {
        siginfo_t ended{};
        ::waitid(P_PID, id_t(pid_), &ended, WEXITED | WNOWAIT);
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        Cleanup::shared().remove(pid_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    // Reader thread: until the pipe ends or the child is dropped.
    void read(int fd, bool isOut) {
        std::string pending;
        char bytes[65536];
        while (!stopping_.load(std::memory_order_acquire)) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t count = ::read(fd, bytes, sizeof bytes);
            if (count <= 0)
                break;
            const auto at = Clock::now();
            pending.append(bytes, std::size_t(count));
            std::lock_guard lock(mutex_);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
                 pending.erase(0, end + 1)) {
                if (isOut)
                    lines_.push_back({pending.substr(0, end), at});
                else if (errors_.size() < 65536)
                    errors_ += pending.substr(0, end + 1);
            }
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        if (isOut)
            outEnded_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Line> lines_;
    bool outEnded_ = false;
    std::string errors_;
    std::thread outReader_;
    std::thread errReader_;
};

// A bridge: the generator writing into a FIFO, `OstrelRelay stream` reading it.
struct Bridge {
    std::unique_ptr<Child> generator; // prints "generated" once its frames are written
    std::unique_ptr<Child> relay;     // its pid is the bridge's
};

// A folder of its own under /tmp, removed with everything in it.
class TemporaryFolder {
public:
    // `prefix` begins the folder's name under /tmp.
    explicit TemporaryFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
        Cleanup::shared().setFolder(path_);
    }
    ~TemporaryFolder() {
        Cleanup::shared().setFolder({});
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A fresh machine in a temporary folder: service, audio server, camera
// extension activated from a copy of Ostrel.app.
struct MachineOptions {
    std::string folderPrefix = "ostrel-machine-bench"; // of the temporary folder under /tmp
    // When set, the audio server keeps its mix log in this file of the
    // machine's folder (OSTREL_AUDIO_SERVER_MIX_LOG).
    std::string audioMixLog{};
    // When set, every process of the machine keeps its timing marks in this
    // folder of the machine's folder (OSTREL_PLATFORM_TRACE_MARKS; the bench
    // itself, loaded before, keeps none).
    std::string traceMarks{};
};

class Machine {
public:
    explicit Machine(MachineOptions options = {}) : folder_(options.folderPrefix) {
        root_.folder = folder_.path() / "machine";
        if (!options.traceMarks.empty()) {
            fs::create_directories(file(options.traceMarks));
            ::setenv("OSTREL_PLATFORM_TRACE_MARKS", file(options.traceMarks).c_str(), 1);
        }
        service_ = std::make_unique<Child>(
            std::vector<std::string>{OSTREL_PLATFORM_SERVICE_PATH, "--root", root_.folder.string(), "--trust",
                                     OSTREL_BUILD_ANCHOR},
            std::vector<std::string>{"OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS=1"});
        expect(service_->lineContaining("\"ready\""), "the platform service did not get ready", *service_);
        fs::copy(OSTREL_APP_BUNDLE, app(), fs::copy_options::recursive);
        ostrel::platform::testing::enterMachine(root_.folder);
        ::setenv("OSTREL_PLATFORM_MAIN_BUNDLE", app().c_str(), 1);
        connectWatcher();
        startAudio(options.audioMixLog.empty()
                       ? std::vector<std::string>{}
                       : std::vector<std::string>{"OSTREL_AUDIO_SERVER_MIX_LOG=" +
                                                  file(options.audioMixLog).string()});
        activateCamera();
    }
    // The members go in reverse: the audio server, the connection, then the
    // service, and the extension with it (its parent-death signal).
    ~Machine() {
        ostrel::platform::testing::leaveMachine();
        ::unsetenv("OSTREL_PLATFORM_MAIN_BUNDLE");
        ::unsetenv("OSTREL_PLATFORM_TRACE_MARKS");
    }

    pid_t servicePid() const { return service_->pid(); }
    pid_t extensionPid() const { return extensionPid_; }
    EventRecorder& events() { return events_; }
    const MachineRoot& root() const { return root_; }
    // A place for the run's files, removed with the machine.
    fs::path file(const std::string& name) const { return folder_.path() / name; }

    std::unique_ptr<Child> startViewer(std::vector<std::string> options = {}) {
        options.insert(options.begin(), OSTREL_VIEWER_PATH);
        return std::make_unique<Child>(options);
    }

    // The app's signed bridge fed at `fps` for `seconds`; the FIFO stays
    // open after the last frame, so the bridge runs on until the generator's
    // group is killed.
    Bridge startBridge(const std::string& fps, const std::string& seconds) {
        return startFedBridge(std::string(OSTREL_GENERATOR_PATH) + " --fps " + fps + " --seconds " + seconds);
    }
    // The same with the generator's command line `generate` (the generator's
    // path and its options); its shell prints "generated" once it is done.
    Bridge startFedBridge(const std::string& generate) {
        const fs::path fifo = folder_.path() / ("feed-" + std::to_string(++bridges_));
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
        const auto commands = ostrel::platform::machinetesting::fedBridgeCommands(
            generate, fifo, (app() / "Contents/MacOS/OstrelRelay").string(), FeedEnd::holdOpen, true);
        Bridge bridge;
        bridge.generator = std::make_unique<Child>(commands.generator);
        bridge.relay = std::make_unique<Child>(commands.relay);
        return bridge;
    }

    [[noreturn]] static void fail(const std::string& what, Child& child) {
        throw std::runtime_error(what + "\n" + child.errors());
    }
    template <typename T> static T expect(T value, const std::string& what, Child& child) {
        if (!value)
            fail(what, child);
        return value;
    }

private:
    fs::path app() const { return folder_.path() / "Ostrel.app"; }

    void connectWatcher() {
        ServiceStatus status;
        std::string error;
        watcher_ = ServiceConnection::open(root_, status, error);
        if (!watcher_)
            throw std::runtime_error("cannot connect to the service: " + error);
        events_.attach(*watcher_);
        if (!watcher_->request(protocol::common::subscribe, {{"topics", {"cmio", "log", "audio"}}}).ok())
            throw std::runtime_error("cannot subscribe to the service's events");
    }

    // The plug-in is copied in once the service made the root private to this user.
    void startAudio(std::vector<std::string> environment) {
        const fs::path plugIns = root_.folder / "Library" / "Audio" / "Plug-Ins" / "HAL";
        fs::create_directories(plugIns);
        const fs::path bundle = OSTREL_AUDIO_BUNDLE_PATH;
        fs::copy(bundle, plugIns / bundle.filename(), fs::copy_options::recursive);
        audio_ = std::make_unique<Child>(
            std::vector<std::string>{OSTREL_AUDIO_SERVER_PATH, "--root", root_.folder.string()},
            std::move(environment));
        expect(audio_->lineWhere([](const json& line) { return line.value("state", "") == "ready"; }),
               "the audio server did not get ready", *audio_);
    }

    void activateCamera() {
        if (const std::string outcome =
                ostrel::platform::machinetesting::activateCameraExtension(queue_.get());
            outcome != "completed")
            fail("activating the camera: " + outcome, *service_);
        const auto published = events_.waitFor(protocol::camera::devicesPublished);
        if (!published)
            fail("the camera was not published", *service_);
        extensionPid_ = published->body.value("pid", 0);
    }

    TemporaryFolder folder_;
    MachineRoot root_;
    std::unique_ptr<Child> service_;
    EventRecorder events_;
    std::unique_ptr<ServiceConnection> watcher_;
    std::unique_ptr<Child> audio_;
    SerialQueue queue_{"com.ostrel.bench.activation"};
    pid_t extensionPid_ = 0;
    int bridges_ = 0;
};

// The machine's load over the last minute and its cores: a run's figures
// mean little when its processes waited for a core.
inline std::string machineLoad() {
    std::ifstream averages("/proc/loadavg");
    std::string lastMinute = "?";
    averages >> lastMinute;
    return "load average " + lastMinute + " on " + std::to_string(std::thread::hardware_concurrency()) +
           " cores";
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace ostrel::bench
