// What the camera's 30 Hz timer costs the process as work and wake-ups, not
// as wall time: the CPU time and context switches of the timer thread and of
// the workers that run the camera's queue, on the real clock, and the
// instructions of one tick counted by callgrind. Each figure stands beside a
// baseline measured in the same run (an empty timer, a memcpy of one program
// frame) and the goal.
//
// The camera is driven as the system and its clients drive it: the
// extension publishes its provider, a reading client starts the source
// stream and a feeding client starts the sink stream and enqueues a frame at
// every tick.
//
// Usage: CameraTimerCostBench                  the real-clock run, then one callgrind run per case
//                                              when valgrind is installed
//        CameraTimerCostBench --window <case>  one measured window of <case> (empty, black,
//                                              forwarding, memcpy), run by callgrind
#include "CameraConstants.hpp"
#include "OstrelCameraSources.hpp"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <dispatch/dispatch.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define OSTREL_HAVE_CALLGRIND 1
#else
#define OSTREL_HAVE_CALLGRIND 0
#endif

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_ = ostrel::platform::testing;
using namespace ostrel;
using namespace ostrel::camera;

namespace {

constexpr std::uint64_t periodNanoseconds = timerInterval;
constexpr int realClockTicks = 300; // 10 s at 30 ticks per second
constexpr int callgrindTicks = 60;
constexpr int callgrindCopies = 10;
constexpr std::int32_t bridgePid = 501;
constexpr std::int32_t readerPid = 900;
constexpr char team[] = "OSTRELTEAM";
// The thread names the Dispatch stand-in gives its timer thread and workers.
constexpr char timerThreadName[] = "dispatch.timers";
constexpr char workerThreadName[] = "dispatch.worker";

// Goals for a forwarding tick.
constexpr double goalCpuMicroseconds = periodNanoseconds / 1000.0 * 0.001; // 0.1 % of the period
constexpr double goalSwitches = 2;

// ---- Pacing on the real clock ----------------------------------------------

std::uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

void sleepUntil(std::uint64_t deadline) {
    const timespec at{static_cast<time_t>(deadline / 1'000'000'000ull),
                      static_cast<long>(deadline % 1'000'000'000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

// Runs `each` once per period, `periods` times, the way the bridge paces its frames.
template <class Each> void everyPeriod(int periods, Each each) {
    std::uint64_t deadline = monotonicNow();
    for (int period = 0; period < periods; ++period) {
        deadline += periodNanoseconds;
        sleepUntil(deadline);
        each();
    }
}

// ---- Per-thread usage from /proc ---------------------------------------------

struct ThreadUsage {
    bool timerThread = false;
    std::uint64_t cpuNanoseconds = 0;
    std::uint64_t voluntarySwitches = 0;
    std::uint64_t involuntarySwitches = 0;
};

std::string threadName(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The kernel's CPU clock of one thread of this process (what
// pthread_getcpuclockid returns for a pthread_t, made from a thread id).
clockid_t threadCpuClock(pid_t tid) {
    constexpr clockid_t perThread = 4, scheduledTime = 2;
    return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | perThread | scheduledTime);
}

std::optional<ThreadUsage> readUsage(pid_t tid) {
    ThreadUsage usage;
    timespec cpu{};
    if (clock_gettime(threadCpuClock(tid), &cpu) != 0)
        return std::nullopt; // the thread has ended
    usage.cpuNanoseconds =
        static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(cpu.tv_nsec);
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t value = 0;
        fields >> key >> value;
        if (key == "voluntary_ctxt_switches:")
            usage.voluntarySwitches = value;
        else if (key == "nonvoluntary_ctxt_switches:")
            usage.involuntarySwitches = value;
    }
    return usage;
}

// The timer thread and the Dispatch workers, by thread id. In these runs the
// camera's queue (or the empty timer's) is the only queue with work, so the
// workers' usage is that queue's.
std::map<pid_t, ThreadUsage> sampleDispatchThreads() {
    std::map<pid_t, ThreadUsage> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        const std::string name = threadName(tid);
        if (name != timerThreadName && name != workerThreadName)
            continue;
        if (auto usage = readUsage(tid)) {
            usage->timerThread = name == timerThreadName;
            threads[tid] = *usage;
        }
    }
    return threads;
}

struct PerTick {
    double cpuMicroseconds = 0;
    double timerThreadCpuMicroseconds = 0; // of cpuMicroseconds
    double voluntarySwitches = 0;
    double involuntarySwitches = 0;
    int threads = 0;     // Dispatch threads that did work in the window
    int threadsGone = 0; // ended in the window: their share is missing
    double switches() const { return voluntarySwitches + involuntarySwitches; }
};

PerTick perTick(const std::map<pid_t, ThreadUsage>& before, const std::map<pid_t, ThreadUsage>& after,
                std::uint64_t ticks) {
    PerTick result;
    ThreadUsage total;
    std::uint64_t timerThreadCpu = 0;
    for (const auto& [tid, end] : after) {
        const auto found = before.find(tid);
        const ThreadUsage start = found == before.end() ? ThreadUsage{} : found->second;
        if (end.cpuNanoseconds == start.cpuNanoseconds)
            continue;
        ++result.threads;
        total.cpuNanoseconds += end.cpuNanoseconds - start.cpuNanoseconds;
        if (end.timerThread)
            timerThreadCpu += end.cpuNanoseconds - start.cpuNanoseconds;
        total.voluntarySwitches += end.voluntarySwitches - start.voluntarySwitches;
        total.involuntarySwitches += end.involuntarySwitches - start.involuntarySwitches;
    }
    for (const auto& [tid, usage] : before)
        result.threadsGone += after.count(tid) == 0 ? 1 : 0;
    const double count = static_cast<double>(std::max<std::uint64_t>(ticks, 1));
    result.cpuMicroseconds = static_cast<double>(total.cpuNanoseconds) / 1000.0 / count;
    result.timerThreadCpuMicroseconds = static_cast<double>(timerThreadCpu) / 1000.0 / count;
    result.voluntarySwitches = static_cast<double>(total.voluntarySwitches) / count;
    result.involuntarySwitches = static_cast<double>(total.involuntarySwitches) / count;
    return result;
}

// ---- The timers under measurement --------------------------------------------

// Something that ticks at 30 per second and counts its ticks.
class Ticking {
public:
    virtual ~Ticking() = default;
    // Called once per period by the pacing thread (the feeding client's turn).
    virtual void betweenTicks() {}
    virtual std::uint64_t ticks() const = 0;
    // Blocks until the first ticks have run, so a window starts in the steady
    // state (also under callgrind, where the first run of each path is slow).
    void warmUp() {
        everyPeriod(30, [this] { betweenTicks(); });
    }
};

// A timer with an empty handler on a queue of its own: the Dispatch machinery alone.
class EmptyTimer final : public Ticking {
public:
    EmptyTimer() {
        queue_ = dispatch_queue_create("com.ostrel.bench.empty", DISPATCH_QUEUE_SERIAL);
        timer_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue_);
        dispatch_source_set_timer(timer_, dispatch_time(DISPATCH_TIME_NOW, 0), timerInterval, timerLeeway);
        dispatch_source_set_event_handler(timer_, [this] {
            // Relaxed: a counter read after the window; no data hangs on it.
            ticks_.fetch_add(1, std::memory_order_relaxed);
        });
        dispatch_resume(timer_);
    }
    ~EmptyTimer() override {
        dispatch_source_cancel(timer_);
        dispatch_sync(queue_, [] {}); // the handler in progress, if any, is done
        dispatch_release(timer_);
        dispatch_release(queue_);
    }
    std::uint64_t ticks() const override { return ticks_.load(std::memory_order_relaxed); }

private:
    dispatch_queue_t queue_ = nullptr;
    dispatch_source_t timer_ = nullptr;
    std::atomic<std::uint64_t> ticks_{0};
};

// A program frame as the bridge makes it: the program format, IOSurface-backed.
CMSampleBufferRef makeProgramFrame() {
    const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
    CFDictionaryRef surface =
        CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    const void* values[] = {surface};
    CFDictionaryRef attributes =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    CVPixelBufferRef pixels = nullptr;
    CVPixelBufferCreate(kCFAllocatorDefault, programVideoFormat.width, programVideoFormat.height,
                        programVideoFormat.pixelFormat, attributes, &pixels);
    CFRelease(attributes);
    CFRelease(surface);
    if (pixels == nullptr)
        return nullptr;
    CVPixelBufferLockBaseAddress(pixels, 0);
    std::memset(CVPixelBufferGetBaseAddress(pixels), 0x40,
                CVPixelBufferGetBytesPerRow(pixels) * programVideoFormat.height);
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    CMVideoFormatDescriptionRef description = nullptr;
    CMVideoFormatDescriptionCreate(kCFAllocatorDefault, programVideoFormat.pixelFormat,
                                   static_cast<SInt32>(programVideoFormat.width),
                                   static_cast<SInt32>(programVideoFormat.height), nullptr, &description);
    const CMSampleTimingInfo timing{frameDuration, CMClockGetTime(CMClockGetHostTimeClock()), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, description,
                                       &timing, &sample);
    CFRelease(description);
    CVPixelBufferRelease(pixels);
    return sample;
}

// The published camera extension with a reading client on its source
// stream and, when forwarding, the bridge feeding its sink stream.
class Camera final : public Ticking {
public:
    explicit Camera(bool forwarding) {
        testing_::World world;
        world.codeIdentities = {
            {bridgePid, true, relaySigningIdentifier, team, testing_::CodeAnchor::appleGeneric, true}};
        testing_::setWorld(world);
        testing_::setMainBundleInfoDictionary({{teamIdentifierKey, std::string(team)}});
        testing_::useRealClock();

        extension_ = OstrelCameraProviderSource::create();
        CMIOExtensionProvider::startServiceWithProvider(extension_->provider());
        const auto provider = testing_::publishedProvider();
        for (const auto& stream : provider->devices().front()->streams()) {
            (stream->direction() == CMIOExtensionStreamDirectionSink ? sinkID_ : sourceID_) =
                stream->streamID().UUIDString();
        }
        reader_ = testing_::ExtensionClient::connect(provider, {std::nullopt, readerPid, std::nullopt});
        reader_->setReading(false, false); // count only: reading pixels is the reader's work, not ours
        if (forwarding) {
            frame_ = makeProgramFrame();
            feeder_ = testing_::ExtensionClient::connect(provider,
                                                         {relaySigningIdentifier, bridgePid, std::nullopt});
            feeder_->enqueue(frame_);
            feeder_->startStream(sinkID_);
        }
        reader_->startStream(sourceID_);
    }
    ~Camera() override {
        reader_->stopStream(sourceID_);
        if (feeder_)
            feeder_->stopStream(sinkID_);
        feeder_.reset();
        reader_.reset();
        if (frame_ != nullptr)
            CFRelease(frame_);
        testing_::reset();
    }
    // The bridge delivers one frame per tick; the same buffer again, so no
    // pixels are written on its side either.
    void betweenTicks() override {
        if (feeder_)
            feeder_->enqueue(frame_);
    }
    std::uint64_t ticks() const override { return reader_->receivedCount(); }

private:
    std::shared_ptr<OstrelCameraProviderSource> extension_;
    std::shared_ptr<testing_::ExtensionClient> reader_;
    std::shared_ptr<testing_::ExtensionClient> feeder_;
    std::string sourceID_;
    std::string sinkID_;
    CMSampleBufferRef frame_ = nullptr;
};

std::unique_ptr<Ticking> makeCase(const std::string& name) {
    if (name == "empty")
        return std::make_unique<EmptyTimer>();
    if (name == "black")
        return std::make_unique<Camera>(false);
    if (name == "forwarding")
        return std::make_unique<Camera>(true);
    return nullptr;
}

// ---- The memcpy baseline ------------------------------------------------------

struct FrameCopy {
    std::vector<std::uint8_t> from = std::vector<std::uint8_t>(programVideoFormat.frameBytes(), 0x40);
    std::vector<std::uint8_t> to = std::vector<std::uint8_t>(programVideoFormat.frameBytes(), 0);
};

// Not inlined: callgrind counts this function by name.
[[gnu::noinline]] void copyOneFrame(FrameCopy& copy) {
    std::memcpy(copy.to.data(), copy.from.data(), copy.from.size());
    // Keeps the copy from being optimised away.
    asm volatile("" : : "r"(copy.to.data()) : "memory");
}

double medianCopyCpuMicroseconds() {
    FrameCopy copy;
    copyOneFrame(copy); // pages touched once, as a program frame's would be
    std::vector<double> times;
    for (int round = 0; round < 31; ++round) {
        timespec begin{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
        copyOneFrame(copy);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        times.push_back(static_cast<double>(end.tv_sec - begin.tv_sec) * 1e6 +
                        static_cast<double>(end.tv_nsec - begin.tv_nsec) / 1e3);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The floor under every timer on this machine: what one timed wake-up of a
// bare thread costs in CPU time, paced like the timer, with no work at all.
double bareWakeUpCpuMicroseconds() {
    double perWakeUp = 0;
    std::thread sleeper([&] {
        timespec begin{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
        everyPeriod(realClockTicks / 2, [] {});
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        perWakeUp = (static_cast<double>(end.tv_sec - begin.tv_sec) * 1e9 +
                     static_cast<double>(end.tv_nsec - begin.tv_nsec)) /
                    1e3 / (realClockTicks / 2);
    });
    sleeper.join();
    return perWakeUp;
}

// ---- Real clock -----------------------------------------------------------------

PerTick measureRealClock(const std::string& name) {
    auto ticking = makeCase(name);
    ticking->warmUp();
    const auto before = sampleDispatchThreads();
    const std::uint64_t ticksBefore = ticking->ticks();
    everyPeriod(realClockTicks, [&] { ticking->betweenTicks(); });
    const auto after = sampleDispatchThreads();
    return perTick(before, after, ticking->ticks() - ticksBefore);
}

// ---- Callgrind ------------------------------------------------------------------

// One measured window, run under callgrind: only the Dispatch threads (or
// the copy) collect, and the counters are zeroed at the window's start and
// dumped at its end. Prints the number of ticks (or copies) in the window.
int measuredWindow(const std::string& name) {
#if OSTREL_HAVE_CALLGRIND
    if (name == "memcpy") {
        FrameCopy copy;
        copyOneFrame(copy);
        CALLGRIND_ZERO_STATS;
        for (int round = 0; round < callgrindCopies; ++round)
            copyOneFrame(copy);
        CALLGRIND_DUMP_STATS_AT("measured window");
        std::printf("%d\n", callgrindCopies);
        return 0;
    }
    auto ticking = makeCase(name);
    if (!ticking)
        return 2;
    ticking->warmUp();
    const std::uint64_t ticksBefore = ticking->ticks();
    CALLGRIND_ZERO_STATS;
    everyPeriod(callgrindTicks, [&] { ticking->betweenTicks(); });
    CALLGRIND_DUMP_STATS_AT("measured window");
    std::printf("%llu\n", static_cast<unsigned long long>(ticking->ticks() - ticksBefore));
    return 0;
#else
    (void)name;
    return 2;
#endif
}

std::optional<std::string> findOnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// The Ir total of the dump that the measured window wrote.
std::optional<double> instructionsInDump(const std::filesystem::path& folder) {
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream dump(file.path());
        std::string line;
        bool windowDump = false;
        while (std::getline(dump, line)) {
            if (line.rfind("desc: Trigger: Client Request: measured window", 0) == 0)
                windowDump = true;
            // totals: the costs of this dump; summary: those of the whole run so far.
            if (windowDump && line.rfind("totals:", 0) == 0)
                return std::stod(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}

// Instructions per tick (or per copy) of one case, counted by callgrind.
std::optional<double> instructionsPerTick(const std::string& valgrind, const std::string& name) {
    char folderTemplate[] = "/tmp/ostrel-callgrind-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr)
        return std::nullopt;
    const std::filesystem::path folder = folderTemplate;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> arguments{valgrind, "--tool=callgrind", "--collect-atstart=no",
                                       "--callgrind-out-file=" + (folder / "callgrind.out").string()};
    if (name == "memcpy") {
        arguments.push_back("--toggle-collect=*copyOneFrame(*");
    } else {
        // The two thread loops collect from their start: everything those
        // threads do is the timer's cost.
        arguments.push_back("--toggle-collect=ostrel::platform::dispatch::TimerScheduler::serveRealClock()");
        arguments.push_back("--toggle-collect=ostrel::platform::dispatch::WorkerPool::work()");
    }
    arguments.insert(arguments.end(), {self, "--window", name});

    int output[2];
    if (pipe(output) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, valgrind.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t got; spawned == 0 && (got = read(output[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(got));
    close(output[0]);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::filesystem::remove_all(folder);
        return std::nullopt;
    }
    const std::optional<double> instructions = instructionsInDump(folder);
    std::filesystem::remove_all(folder);
    const double ticks = std::strtod(printed.c_str(), nullptr);
    if (!instructions || ticks <= 0)
        return std::nullopt;
    return *instructions / ticks;
}

// ---- Report ---------------------------------------------------------------------

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

void reportRealClock() {
    const PerTick empty = measureRealClock("empty");
    const PerTick forwarding = measureRealClock("forwarding");
    const double copy = medianCopyCpuMicroseconds();
    const double wakeUp = bareWakeUpCpuMicroseconds();
    std::printf(
        "Real clock, %d ticks at 30 per second; per tick, on the timer thread and the queue's workers\n",
        realClockTicks);
    std::printf("  %-44s %10s %10s %10s %8s %8s\n", "", "CPU us", "of it timer", "switches", "volunt.",
                "invol.");
    for (const auto& [label, figures] :
         {std::pair<const char*, const PerTick&>{"empty timer (baseline)", empty},
          {"forwarding tick", forwarding}}) {
        std::printf("  %-44s %10.2f %10.2f %10.2f %8.2f %8.2f\n", label, figures.cpuMicroseconds,
                    figures.timerThreadCpuMicroseconds, figures.switches(), figures.voluntarySwitches,
                    figures.involuntarySwitches);
    }
    std::printf("  %-44s %10.2f %10s %10.2f\n", "bare thread waking once a period (the floor)", wakeUp, "",
                1.0);
    std::printf("  %-44s %10.2f\n", "memcpy of one frame (baseline, main thread)", copy);
    std::printf("  %-44s %10.2f %10.2f\n", "goal for a forwarding tick", goalCpuMicroseconds, goalSwitches);
    std::printf(
        "  forwarding tick: CPU %.4f %% of the period (goal 0.1 %%: %s), %.2f switches (goal <= 2: %s)\n",
        forwarding.cpuMicroseconds * 1000.0 / periodNanoseconds * 100.0,
        verdict(forwarding.cpuMicroseconds <= goalCpuMicroseconds), forwarding.switches(),
        verdict(forwarding.switches() <= goalSwitches));
    std::printf("  forwarding tick above the floor of one wake-up: %.2f us\n",
                forwarding.cpuMicroseconds - wakeUp);
    std::printf("  threads at work: %d (empty), %d (forwarding); ended in the window: %d, %d\n",
                empty.threads, forwarding.threads, empty.threadsGone, forwarding.threadsGone);
}

void reportInstructions() {
    std::printf("\nInstructions of one tick (callgrind, timer thread and the queue's workers)\n");
    if (!OSTREL_HAVE_CALLGRIND) {
        std::printf("  skipped: built without valgrind/callgrind.h (Debian's valgrind package)\n");
        return;
    }
    const std::optional<std::string> valgrind = findOnPath("valgrind");
    if (!valgrind) {
        std::printf("  skipped: valgrind is not installed\n");
        return;
    }
    const std::optional<double> copy = instructionsPerTick(*valgrind, "memcpy");
    std::printf("  %-44s %14s %14s\n", "", "instructions", "/ memcpy");
    if (copy)
        std::printf("  %-44s %14.0f %14.3f\n", "memcpy of one frame (baseline)", *copy, 1.0);
    else
        std::printf("  %-44s %14s\n", "memcpy of one frame (baseline)", "failed");
    std::optional<double> forwarding;
    for (const auto& [name, label] : {std::pair<const char*, const char*>{"empty", "empty timer"},
                                      {"black", "black-frame tick"},
                                      {"forwarding", "forwarding tick"}}) {
        const std::optional<double> instructions = instructionsPerTick(*valgrind, name);
        if (!instructions) {
            std::printf("  %-44s %14s\n", label, "failed");
            continue;
        }
        if (std::string(name) == "forwarding")
            forwarding = instructions;
        std::printf("  %-44s %14.0f %14.3f\n", label, *instructions, copy ? *instructions / *copy : 0.0);
    }
    if (forwarding && copy)
        std::printf("  forwarding tick: %.3f of a memcpy of one frame (goal below 1: %s)\n",
                    *forwarding / *copy, verdict(*forwarding < *copy));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--window")
        return measuredWindow(argv[2]);
    if (argc != 1) {
        std::fprintf(stderr, "usage: CameraTimerCostBench [--window empty|black|forwarding|memcpy]\n");
        return 2;
    }
    reportRealClock();
    reportInstructions();
    return 0;
}
