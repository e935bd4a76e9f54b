// The camera across the processes of a fresh simulated machine, measured:
// the platform service (auto-approving, trusting the build's anchor), the
// audio server with the built plug-in, the camera extension launched by
// activation, `OstrelRelay stream` from a copy of Ostrel.app fed through a
// FIFO by MediaPacketGenerator, and OstrelViewer reading "Ostrel Camera".
//
//   CameraMachineBench [--seconds S] [--kills N] [--frames-log FILE]
//
// Prints, each beside its goal or the baseline of the same run:
// - end-to-end video latency, host write to the viewer's first delivery of
//   each frame, with the generator at 29.97 frames per second for S seconds
//   (60 by default) so that its phase sweeps across the camera's ticks: p50
//   and p99 in milliseconds and frame periods beside the designed wait (a
//   frame taken at one tick is sent at the next: one period); the part
//   beyond it (delivery minus the sending tick's presentation time) of the
//   same first deliveries beside its goal, from the viewer's per-frame log,
//   and of every delivery (black frames and repeats too) beside it; frames
//   lost and stalls;
// - peak resident memory (VmHWM, read just before each process ends or the
//   run is over) of the bridge, the extension and the viewer of that run;
// - kill-to-admission, N times: SIGKILL a streaming bridge, start the next
//   at once; the time until its first accepted video frame and until the
//   service logs the disconnection; whether a start was refused and retried;
//   beside the time a bridge takes from its start to its first accepted
//   frame when the service has already seen the one before it go;
// - pixels never copied between processes: the memfd inodes of the
//   "/memfd:IOSurface" mappings of the bridge and the viewer intersect while
//   frames flow, and the service maps no surface.
//
// Every child runs in its own process group and is killed (group and all)
// on every way out: normal end, exception, SIGINT, SIGTERM or SIGHUP; the
// kernel kills them too if the bench dies. The machine's folder is removed.
#include <Ostrel/Shared.hpp>
#include <OstrelPlatformService/ServiceConnection.hpp>
#include <SystemExtensions/SystemExtensions.hpp>
#include <dispatch/dispatch.h>

#include <CLI/CLI.hpp>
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
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using ostrel::platform::service::MachineRoot;
using ostrel::platform::service::Message;
using ostrel::platform::service::ServiceConnection;
using ostrel::platform::service::ServiceStatus;

// Only a machine that does not work makes the bench wait this long.
constexpr std::chrono::seconds failureBound{20};
constexpr double framePeriodMs = 1000.0 / 30.0;
// What CMIODeviceStartStream returns when the extension does not authorise
// the process: kCMIODevicePermissionsError ('!hog').
constexpr char refusedStart[] = "Start camera input (560492391)";

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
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
void takeEndingSignals() {
    static sigset_t ending;
    sigemptyset(&ending);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, number);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([] {
        int number = 0;
        ::sigwait(&ending, &number);
        std::fprintf(stderr, "CameraMachineBench: %s, stopping the machine\n", ::strsignal(number));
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

// Events of the service, each with the time this process received it.
class EventRecorder {
public:
    struct Event {
        Message message;
        Clock::time_point at;
    };
    void attach(ServiceConnection& connection) {
        connection.setEventHandler([this](Message event) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(event), Clock::now()});
            changed_.notify_all();
        });
    }
    // The first event from now on named `name` whose body's text `member`
    // contains `text`; those before it are dropped.
    std::optional<Event> waitFor(const std::string& name, const std::string& member = {},
                                 const std::string& text = {}) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        changed_.wait_for(lock, failureBound, [&] {
            for (auto event = events_.begin(); event != events_.end(); ++event) {
                if (event->message.name != name ||
                    (!member.empty() &&
                     event->message.body.value(member, std::string()).find(text) == std::string::npos))
                    continue;
                found = std::move(*event);
                events_.erase(events_.begin(), event + 1);
                return true;
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
};

class ActivationDelegate : public OSSystemExtensionRequestDelegate {
public:
    OSSystemExtensionReplacementAction requestActionForReplacingExtensionWithExtension(
        const std::shared_ptr<OSSystemExtensionRequest>&, const std::shared_ptr<OSSystemExtensionProperties>&,
        const std::shared_ptr<OSSystemExtensionProperties>&) override {
        return OSSystemExtensionReplacementActionReplace;
    }
    void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>&) override {}
    void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>&,
                                    OSSystemExtensionRequestResult result) override {
        finish(result == OSSystemExtensionRequestCompleted ? "completed" : "needs a reboot");
    }
    void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>&,
                                 const std::shared_ptr<NSError>& error) override {
        finish("failed: " + error->localizedDescription());
    }
    std::string outcome() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, failureBound, [&] { return !outcome_.empty(); });
        return outcome_.empty() ? "no answer" : outcome_;
    }

private:
    void finish(std::string outcome) {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string outcome_;
};

// A bridge: the generator writing into a FIFO, `OstrelRelay stream` reading it.
struct Bridge {
    std::unique_ptr<Child> generator; // prints "generated" once its frames are written
    std::unique_ptr<Child> relay;     // its pid is the bridge's
};

// A folder of its own under /tmp, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/ostrel-camera-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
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

class SerialQueue {
public:
    explicit SerialQueue(const char* label) : queue_(dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL)) {}
    ~SerialQueue() { dispatch_release(queue_); }
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    dispatch_queue_t get() const { return queue_; }

private:
    dispatch_queue_t queue_;
};

// A fresh machine in a temporary folder: service, audio server, camera
// extension activated from a copy of Ostrel.app.
class Machine {
public:
    Machine() {
        root_.folder = folder_.path() / "machine";
        service_ = std::make_unique<Child>(
            std::vector<std::string>{OSTREL_PLATFORM_SERVICE_PATH, "--root", root_.folder.string(), "--trust",
                                     OSTREL_BUILD_ANCHOR},
            std::vector<std::string>{"OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS=1"});
        expect(service_->lineContaining("\"ready\""), "the platform service did not get ready", *service_);
        fs::copy(OSTREL_APP_BUNDLE, app(), fs::copy_options::recursive);
        ::setenv("OSTREL_PLATFORM_ROOT", root_.folder.c_str(), 1);
        ::setenv("OSTREL_PLATFORM_MAIN_BUNDLE", app().c_str(), 1);
        connectWatcher();
        startAudio();
        activateCamera();
    }
    // The members go in reverse: the audio server, the connection, then the
    // service, and the extension with it (its parent-death signal).
    ~Machine() {
        ::unsetenv("OSTREL_PLATFORM_ROOT");
        ::unsetenv("OSTREL_PLATFORM_MAIN_BUNDLE");
    }

    pid_t servicePid() const { return service_->pid(); }
    pid_t extensionPid() const { return extensionPid_; }
    EventRecorder& events() { return events_; }

    std::unique_ptr<Child> startViewer(std::vector<std::string> options = {}) {
        options.insert(options.begin(), OSTREL_VIEWER_PATH);
        return std::make_unique<Child>(options);
    }

    // The app's signed bridge fed at `fps` for `seconds`; the FIFO stays
    // open after the last frame, so the bridge runs on until the generator's
    // group is killed.
    Bridge startBridge(const std::string& fps, const std::string& seconds) {
        const fs::path fifo = folder_.path() / ("feed-" + std::to_string(++bridges_));
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
        Bridge bridge;
        bridge.generator = std::make_unique<Child>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec 3> " + fifo.string() + "; " + OSTREL_GENERATOR_PATH + " --fps " + fps + " --seconds " +
                seconds + " >&3 && echo generated; exec sleep 100000"});
        bridge.relay = std::make_unique<Child>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec " + (app() / "Contents/MacOS/OstrelRelay").string() + " stream < " + fifo.string()});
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
        if (!watcher_->request("events.subscribe", {{"topics", {"cmio", "log"}}}).ok())
            throw std::runtime_error("cannot subscribe to the service's events");
    }

    // The plug-in is copied in once the service made the root private to this user.
    void startAudio() {
        const fs::path plugIns = root_.folder / "Library" / "Audio" / "Plug-Ins" / "HAL";
        fs::create_directories(plugIns);
        const fs::path bundle = OSTREL_AUDIO_BUNDLE_PATH;
        fs::copy(bundle, plugIns / bundle.filename(), fs::copy_options::recursive);
        audio_ = std::make_unique<Child>(
            std::vector<std::string>{OSTREL_AUDIO_SERVER_PATH, "--root", root_.folder.string()});
        expect(audio_->lineWhere([](const json& line) { return line.value("state", "") == "ready"; }),
               "the audio server did not get ready", *audio_);
    }

    void activateCamera() {
        auto delegate = std::make_shared<ActivationDelegate>();
        auto request = OSSystemExtensionRequest::activationRequestForExtension(
            ostrel::cameraExtensionIdentifier, queue_.get());
        request->setDelegate(delegate);
        OSSystemExtensionManager::sharedManager()->submitRequest(request);
        if (const std::string outcome = delegate->outcome(); outcome != "completed")
            fail("activating the camera: " + outcome, *service_);
        const auto published = events_.waitFor("cmio.published");
        if (!published)
            fail("the camera was not published", *service_);
        extensionPid_ = published->message.body.value("pid", 0);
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

bool isVideoAck(const json& line, bool accepted) {
    return line.value("ack", 0) == 1 && line.value("accepted", !accepted) == accepted;
}

// Peak resident set of a running process in megabytes (VmHWM), 0 when gone.
double peakMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0; // kB
    return 0;
}

// The "/memfd:IOSurface" mappings of a process: how many, and the files
// (device and inode) behind them.
struct SurfaceMappings {
    int mappings = 0;
    std::set<std::string> files;
};
SurfaceMappings surfaceMappings(pid_t pid) {
    SurfaceMappings found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/memfd:IOSurface") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode;
        fields >> range >> permissions >> offset >> device >> inode;
        ++found.mappings;
        found.files.insert(device + ":" + inode);
    }
    return found;
}

int sharedFiles(const SurfaceMappings& one, const SurfaceMappings& other) {
    int shared = 0;
    for (const auto& file : one.files)
        shared += other.files.count(file) > 0 ? 1 : 0;
    return shared;
}

struct ZeroCopy {
    int samples = 0;
    int samplesShared = 0; // samples where the bridge and the viewer map a common surface
    int fewestShared = -1, mostShared = 0;
    // At the last sample.
    int bridgeMappings = 0, viewerMappings = 0, extensionMappings = 0, extensionSharesWithBridge = 0;
    int serviceMappings = 0; // most at any sample

    void sample(pid_t bridge, pid_t viewer, pid_t extension, pid_t service) {
        const SurfaceMappings ofBridge = surfaceMappings(bridge), ofViewer = surfaceMappings(viewer);
        const SurfaceMappings ofExtension = surfaceMappings(extension);
        const int shared = sharedFiles(ofViewer, ofBridge);
        ++samples;
        samplesShared += shared > 0 ? 1 : 0;
        fewestShared = fewestShared < 0 ? shared : std::min(fewestShared, shared);
        mostShared = std::max(mostShared, shared);
        bridgeMappings = ofBridge.mappings;
        viewerMappings = ofViewer.mappings;
        extensionMappings = ofExtension.mappings;
        extensionSharesWithBridge = sharedFiles(ofExtension, ofBridge);
        serviceMappings = std::max(serviceMappings, surfaceMappings(service).mappings);
    }
};

// The machine's load over the last minute and its cores: a run's figures
// mean little when its processes waited for a core.
std::string machineLoad() {
    std::ifstream averages("/proc/loadavg");
    std::string lastMinute = "?";
    averages >> lastMinute;
    return "load average " + lastMinute + " on " + std::to_string(std::thread::hardware_concurrency()) +
           " cores";
}

double number(const json& value) {
    return value.is_number() ? value.get<double>() : -1;
}

// Delivery minus the sending tick's presentation time, in milliseconds, of
// each frame of the viewer's per-frame log: the first deliveries of the
// host's frames (what the goal is about), and every delivery (black frames,
// which have no host write and are cleared after their tick's time is
// taken, and repeats included).
struct DeliveryDelays {
    std::vector<double> firstDeliveries, allDeliveries;

    static DeliveryDelays read(const std::string& framesLog) {
        DeliveryDelays delays;
        std::ifstream log(framesLog);
        for (std::string line; std::getline(log, line);) {
            const json frame = json::parse(line, nullptr, false);
            if (!frame.is_object() || !frame["deliveryTime"].is_number() ||
                !frame["presentationTime"].is_number())
                continue;
            const double delay = static_cast<double>(frame["deliveryTime"].get<std::int64_t>() -
                                                     frame["presentationTime"].get<std::int64_t>()) /
                                 1e6;
            delays.allDeliveries.push_back(delay);
            if (frame.value("delivery", std::string()) == "first")
                delays.firstDeliveries.push_back(delay);
        }
        std::sort(delays.firstDeliveries.begin(), delays.firstDeliveries.end());
        std::sort(delays.allDeliveries.begin(), delays.allDeliveries.end());
        return delays;
    }

    // Nearest rank; -1 for no values.
    static double percentile(const std::vector<double>& sorted, double p) {
        if (sorted.empty())
            return -1;
        const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
        return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
    }
};

void latencyRun(Machine& machine, int seconds, std::string framesLog) {
    std::vector<std::string> viewerOptions{"--hold", "4"};
    // The per-frame log tells first deliveries from black frames and repeats.
    const bool ownLog = framesLog.empty();
    if (ownLog) {
        char name[] = "/tmp/ostrel-bench-frames-XXXXXX";
        const int descriptor = ::mkstemp(name);
        if (descriptor < 0)
            throw std::runtime_error("cannot make the viewer's frames log");
        ::close(descriptor);
        framesLog = name;
    }
    viewerOptions.insert(viewerOptions.end(), {"--frames-log", framesLog});
    auto viewer = machine.startViewer(viewerOptions);
    const auto frames = [](const json& second) {
        return !second.contains("summary") && second.value("frames", 0) > 0;
    };
    const auto someProgram = [](const json& second) {
        return !second.contains("summary") && second.value("black", 0) < second.value("frames", 0);
    };
    const auto onlyBlack = [](const json& second) {
        return !second.contains("summary") && second.value("frames", 0) > 0 &&
               second.value("black", -1) == second.value("frames", 0);
    };
    Machine::expect(viewer->lineWhere(frames), "the viewer did not open the camera", *viewer);

    Bridge bridge = machine.startBridge("29.97", std::to_string(seconds));
    Machine::expect(bridge.relay->lineWhere([](const json& line) { return isVideoAck(line, true); }),
                    "the bridge's frames were not accepted", *bridge.relay);
    ZeroCopy zeroCopy;
    // Each of the viewer's seconds while program frames flow: the mappings
    // looked at, until the generator has written its last frame.
    const auto bound = std::chrono::seconds(seconds) + failureBound;
    const auto deadline = Clock::now() + bound;
    // After the last frame the viewer soon holds the extension's black
    // frames only, so those seconds are not looked at.
    for (bool generated = false; !generated;) {
        if (Clock::now() > deadline)
            Machine::fail("the generator did not finish", *bridge.generator);
        const bool program = viewer->lineWhere(someProgram, std::chrono::seconds(2)).has_value();
        generated = bridge.generator->nextLine(std::chrono::milliseconds(0)).has_value();
        if (program && !generated)
            zeroCopy.sample(bridge.relay->pid(), viewer->pid(), machine.extensionPid(), machine.servicePid());
    }
    // The last frame delivered and repeated until stale: the camera is black again.
    Machine::expect(viewer->lineWhere(onlyBlack), "the camera did not go black after the run", *viewer);
    const double bridgePeak = peakMegabytes(bridge.relay->pid());
    const double extensionPeak = peakMegabytes(machine.extensionPid());
    const double viewerPeak = peakMegabytes(viewer->pid());
    viewer->signal(SIGTERM);
    const auto summaryLine =
        Machine::expect(viewer->lineWhere([](const json& line) { return line.value("summary", false); }),
                        "the viewer gave no summary", *viewer);
    viewer->wait();
    bridge.generator->signalGroup(SIGKILL); // the FIFO ends, and with it the bridge
    bridge.generator->wait();
    long accepted = 0, refused = 0;
    while (auto line = bridge.relay->nextLine()) {
        const json parsed = json::parse(line->text, nullptr, false);
        accepted += parsed.is_object() && isVideoAck(parsed, true) ? 1 : 0;
        refused += parsed.is_object() && isVideoAck(parsed, false) ? 1 : 0;
    }
    const int bridgeStatus = bridge.relay->wait();
    ++accepted; // the first, read before the run

    const json summary = json::parse(summaryLine->text);
    const json& latency = summary["latencyMs"];
    const DeliveryDelays delays = DeliveryDelays::read(framesLog);
    if (ownLog)
        ::unlink(framesLog.c_str());
    const double beyond50 = DeliveryDelays::percentile(delays.firstDeliveries, 50);
    const double beyond99 = DeliveryDelays::percentile(delays.firstDeliveries, 99);
    std::printf(
        "end-to-end video latency, generator at 29.97 fps for %d s, viewer reading \"Ostrel Camera\" (%s "
        "at the end)\n",
        seconds, machineLoad().c_str());
    std::printf("  frames written %ld (accepted by the camera; %ld refused), distinct frames seen %ld, "
                "bridge exit status %d\n",
                accepted, refused, summary.value("distinctFrames", 0L), bridgeStatus);
    std::printf("  host write to first delivery   p50 %7.2f ms = %.2f frame periods\n",
                number(latency["p50"]), number(latency["p50"]) / framePeriodMs);
    std::printf("                                 p99 %7.2f ms = %.2f frame periods   (max %.2f ms)\n",
                number(latency["p99"]), number(latency["p99"]) / framePeriodMs, number(latency["max"]));
    std::printf("  designed wait (one frame period)   %7.2f ms = 1.00 frame periods; with the wait for the "
                "next tick,\n  by design 1 to 2 frame periods (p50 1.50, p99 1.99)\n",
                framePeriodMs);
    std::printf("  beyond the designed wait (delivery - sending tick's presentation time), first deliveries "
                "of the host's frames (%zu)\n",
                delays.firstDeliveries.size());
    std::printf("                                 p50 %7.3f ms\n", beyond50);
    std::printf("                                 p99 %7.3f ms   (goal: at most 2 ms)   %s\n", beyond99,
                beyond99 >= 0 && beyond99 <= 2 ? "met" : "MISSED");
    std::printf("    every delivery (%zu, black frames and repeats too): p50 %.3f ms, p99 %.3f ms, max %.3f "
                "ms\n",
                delays.allDeliveries.size(), DeliveryDelays::percentile(delays.allDeliveries, 50),
                DeliveryDelays::percentile(delays.allDeliveries, 99),
                DeliveryDelays::percentile(delays.allDeliveries, 100));
    std::printf("  frames lost %ld, stalls %ld (gaps over 2 frame periods), viewer frames %ld at %.2f fps\n",
                summary.value("framesLost", 0L), summary.value("stalls", 0L), summary.value("frames", 0L),
                number(summary["fps"]));
    std::printf("peak resident memory during that run (VmHWM just before each ends)\n");
    const auto peak = [](const char* who, double megabytes, double goal) {
        std::printf("  %-24s %6.1f MB   (goal: under %.0f MB)   %s\n", who, megabytes, goal,
                    megabytes > 0 && megabytes < goal ? "met" : "MISSED");
    };
    peak("bridge (OstrelRelay)", bridgePeak, 48);
    peak("camera extension", extensionPeak, 64);
    peak("viewer", viewerPeak, 64);
    std::printf("pixels never copied between processes (\"/memfd:IOSurface\" mappings while frames flow)\n");
    std::printf("  %d samples (one a second), %d with a surface the bridge and the viewer both map (%d to %d "
                "shared memfd inodes)   %s\n",
                zeroCopy.samples, zeroCopy.samplesShared, std::max(zeroCopy.fewestShared, 0),
                zeroCopy.mostShared,
                zeroCopy.samples > 0 && zeroCopy.samplesShared == zeroCopy.samples ? "met" : "MISSED");
    std::printf("  at the last sample: bridge %d mappings, viewer %d, extension %d (%d of the bridge's)\n",
                zeroCopy.bridgeMappings, zeroCopy.viewerMappings, zeroCopy.extensionMappings,
                zeroCopy.extensionSharesWithBridge);
    std::printf("  service: %d surface mappings at most (goal: none)   %s\n", zeroCopy.serviceMappings,
                zeroCopy.samples > 0 && zeroCopy.serviceMappings == 0 ? "met" : "MISSED");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Reads the bridge's lines until `count` more video frames were accepted.
void acceptedFrames(Bridge& bridge, int count) {
    for (int i = 0; i < count; ++i)
        Machine::expect(bridge.relay->lineWhere([](const json& line) { return isVideoAck(line, true); }),
                        "the bridge's frames were not accepted", *bridge.relay);
}

struct Admission {
    Bridge bridge;
    double milliseconds = 0; // from the given moment to its first accepted frame
    int refused = 0;         // starts refused before it
};

// Starts bridges until one is admitted; `beforeRetry` runs after a start
// was refused.
Admission admitBridge(Machine& machine, Clock::time_point since, const std::function<void()>& beforeRetry) {
    Admission admission{machine.startBridge("30", "100000")};
    for (;;) {
        const auto answer = admission.bridge.relay->lineWhere(
            [](const json& line) { return isVideoAck(line, true) || line.contains("error"); });
        if (!answer)
            Machine::fail("the next bridge gave no answer", *admission.bridge.relay);
        const json parsed = json::parse(answer->text);
        if (!parsed.contains("error")) {
            admission.milliseconds = millisecondsBetween(since, answer->at);
            return admission;
        }
        if (parsed["error"].get<std::string>().find(refusedStart) == std::string::npos)
            Machine::fail("the next bridge failed: " + answer->text, *admission.bridge.relay);
        ++admission.refused;
        admission.bridge.relay->wait();
        beforeRetry();
        admission.bridge = machine.startBridge("30", "100000");
    }
}

// The time from `since` until the service logs that bridge `pid` ended.
double untilLogged(Machine& machine, Clock::time_point since, pid_t pid) {
    const auto logged = machine.events().waitFor("log", "line", "pid " + std::to_string(pid) + " ended");
    if (!logged)
        throw std::runtime_error("the service did not log that bridge " + std::to_string(pid) + " ended");
    return millisecondsBetween(since, logged->at);
}

void printMedianAndMax(const char* what, const std::vector<double>& values, const char* goal = nullptr) {
    const double most = *std::max_element(values.begin(), values.end());
    std::printf("  %-52s median %7.1f ms, max %7.1f ms", what, median(values), most);
    if (goal != nullptr)
        std::printf("   (goal: %s)   %s", goal, most < 1000 ? "met" : "MISSED");
    std::printf("\n");
}

// Each round: a bridge killed and the next started at once; then, as the
// baseline, the next killed too and a bridge started only once the service
// has seen it go, timed from its start.
void killToAdmission(Machine& machine, int kills) {
    auto viewer = machine.startViewer();
    Machine::expect(viewer->lineWhere([](const json& second) { return second.value("frames", 0) > 0; }),
                    "the viewer did not open the camera", *viewer);
    Bridge current = machine.startBridge("30", "100000");
    acceptedFrames(current, 10);
    std::vector<double> toAdmission, toLog, baseline;
    int refusedStarts = 0, refusedBaseline = 0;
    for (int round = 0; round < kills; ++round) {
        const pid_t killed = current.relay->pid();
        const auto killedAt = Clock::now();
        current.relay->signal(SIGKILL);
        std::optional<double> logged;
        // Refused while the old one still counts: again once the service has seen it go.
        Admission next = admitBridge(machine, killedAt, [&] {
            if (!logged)
                logged = untilLogged(machine, killedAt, killed);
        });
        toLog.push_back(logged ? *logged : untilLogged(machine, killedAt, killed));
        toAdmission.push_back(next.milliseconds);
        refusedStarts += next.refused;
        current.relay->wait();
        current = std::move(next.bridge);
        acceptedFrames(current, 10);

        const pid_t ended = current.relay->pid();
        const auto endedAt = Clock::now();
        current.relay->signal(SIGKILL);
        untilLogged(machine, endedAt, ended);
        Admission fresh = admitBridge(machine, Clock::now(), [] {});
        baseline.push_back(fresh.milliseconds);
        refusedBaseline += fresh.refused;
        current.relay->wait();
        current = std::move(fresh.bridge);
        acceptedFrames(current, 10);
    }
    viewer->signal(SIGTERM);
    viewer->wait();

    std::printf("kill-to-admission: SIGKILL a streaming bridge, start the next at once (%d times)\n", kills);
    printMedianAndMax("kill to the next bridge's first accepted frame", toAdmission, "under 1000 ms");
    printMedianAndMax("baseline: start to first accepted frame, none before", baseline);
    printMedianAndMax("kill to the service's log of the disconnection", toLog);
    std::printf("  starts refused with \"%s\" and retried: %d (baseline: %d)\n", refusedStart, refusedStarts,
                refusedBaseline);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App options("The camera across the processes of a simulated machine: latency, memory, "
                     "kill-to-admission and zero-copy");
    int seconds = 60;
    int kills = 5;
    options.add_option("--seconds", seconds, "length of the latency run")->check(CLI::Range(3, 3600));
    std::string framesLog;
    options.add_option("--frames-log", framesLog, "the viewer's per-frame log of the latency run");
    options.add_option("--kills", kills, "bridges killed for kill-to-admission")->check(CLI::Range(1, 100));
    CLI11_PARSE(options, argc, argv);

    takeEndingSignals();
    try {
        Machine machine;
        std::printf("machine: service pid %d, camera extension pid %d, %s\n", machine.servicePid(),
                    machine.extensionPid(), machineLoad().c_str());
        std::fflush(stdout);
        latencyRun(machine, seconds, framesLog);
        std::fflush(stdout);
        killToAdmission(machine, kills);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "CameraMachineBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
