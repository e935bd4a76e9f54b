// The camera across the processes of a fresh simulated machine, measured:
// the platform service (auto-approving, trusting the build's anchor), the
// audio server with the built plug-in, the camera extension launched by
// activation, `OstrelRelay stream` from a copy of Ostrel.app fed through a
// FIFO by MediaPacketGenerator, and OstrelViewer reading "Ostrel Camera".
//
//   CameraMachineBench [--seconds S] [--kills N] [--frames-log FILE] [--readers N] [--reader-seconds S]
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
// - the service's CPU time per frame delivered per reader, with N readers
//   (8 by default) beside one reader, the baseline, on the same bridge: its
//   threads' run time (schedstat) over S seconds (15 by default) of each,
//   over the frames the readers' per-frame logs show delivered in that
//   span, and what each reader beyond the first adds per frame;
// - pixels never copied between processes: the memfd inodes of the
//   "/memfd:IOSurface" mappings of the bridge and the viewer intersect while
//   frames flow, and the service maps no surface.
//
// Every child runs in its own process group and is killed (group and all)
// on every way out: normal end, exception, SIGINT, SIGTERM or SIGHUP; the
// kernel kills them too if the bench dies. The machine's folder is removed.
#include "MachineBench.hpp"

#include <CLI/CLI.hpp>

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
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace ostrel::bench;

constexpr double framePeriodMs = 1000.0 / 30.0;
// A feed that outlasts any part of the bench: the generator's longest.
constexpr char longRun[] = "86400";
// What CMIODeviceStartStream returns when the extension does not authorise
// the process: kCMIODevicePermissionsError ('!hog').
constexpr char refusedStart[] = "Start camera input (560492391)";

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

// Reads the bridge's lines until `count` more video frames were accepted.
void acceptedFrames(Bridge& bridge, int count) {
    for (int i = 0; i < count; ++i)
        Machine::expect(bridge.relay->lineWhere([](const json& line) { return isVideoAck(line, true); }),
                        "the bridge's frames were not accepted", *bridge.relay);
}

// The run time of every thread of a process so far, in nanoseconds
// (schedstat's first field); threads that ended are not counted.
std::uint64_t threadsRunTime(pid_t pid) {
    std::uint64_t total = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t ran = 0;
        if (schedstat >> ran)
            total += ran;
    }
    return total;
}

std::int64_t monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct ReadersCost {
    int readers = 0;
    double seconds = 0;
    double serviceMs = 0;               // the service's run time over the span
    double extensionMs = 0;             // the extension's
    std::uint64_t delivered = 0;        // frames all readers received in the span
    std::uint64_t fewest = 0, most = 0; // per reader
};

// `readers` viewers on the camera the bridge feeds; the service's and the
// extension's run time over `seconds` of the first viewer's lines, once all
// of them read, and the frames their logs show delivered in that span.
ReadersCost readersCost(Machine& machine, int readers, int seconds) {
    std::vector<std::unique_ptr<Child>> viewers;
    std::vector<std::string> logs;
    for (int n = 0; n < readers; ++n) {
        logs.push_back(
            machine.file("readers-" + std::to_string(readers) + "-" + std::to_string(n) + ".jsonl"));
        viewers.push_back(machine.startViewer({"--frames-log", logs.back(), "--hold", "4"}));
    }
    const auto program = [](const json& second) {
        return !second.contains("summary") && second.value("black", 0) < second.value("frames", 0);
    };
    for (auto& viewer : viewers)
        Machine::expect(viewer->lineWhere(program), "a reader saw no frame of the bridge", *viewer);
    const std::uint64_t service0 = threadsRunTime(machine.servicePid());
    const std::uint64_t extension0 = threadsRunTime(machine.extensionPid());
    const std::int64_t from = monotonicNow();
    if (readers == 0) {
        ::timespec span{seconds, 0};
        ::nanosleep(&span, nullptr); // nothing to wait on: no reader has lines
    } else {
        int left = seconds;
        Machine::expect(viewers[0]->lineWhere(
                            [&](const json& second) { return !second.contains("summary") && --left == 0; },
                            std::chrono::seconds(seconds) + failureBound),
                        "the first reader stopped reporting", *viewers[0]);
    }
    ReadersCost cost;
    cost.readers = readers;
    cost.serviceMs = static_cast<double>(threadsRunTime(machine.servicePid()) - service0) / 1e6;
    cost.extensionMs = static_cast<double>(threadsRunTime(machine.extensionPid()) - extension0) / 1e6;
    const std::int64_t to = monotonicNow();
    cost.seconds = static_cast<double>(to - from) / 1e9;
    for (auto& viewer : viewers) {
        viewer->signal(SIGTERM);
        viewer->wait();
    }
    cost.fewest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& log : logs) {
        std::ifstream frames(log);
        std::uint64_t got = 0;
        for (std::string line; std::getline(frames, line);) {
            const json frame = json::parse(line, nullptr, false);
            if (frame.is_object() && frame["deliveryTime"].is_number()) {
                const auto at = frame["deliveryTime"].get<std::int64_t>();
                got += at >= from && at <= to ? 1 : 0;
            }
        }
        cost.delivered += got;
        cost.fewest = std::min(cost.fewest, got);
        cost.most = std::max(cost.most, got);
        ::unlink(log.c_str());
    }
    return cost;
}

struct Admission {
    Bridge bridge;
    double milliseconds = 0; // from the given moment to its first accepted frame
    int refused = 0;         // starts refused before it
};

// Starts bridges until one is admitted; `beforeRetry` runs after a start
// was refused.
Admission admitBridge(Machine& machine, Clock::time_point since, const std::function<void()>& beforeRetry) {
    Admission admission{machine.startBridge("30", longRun)};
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
        admission.bridge = machine.startBridge("30", longRun);
    }
}

// The time from `since` until the service logs that bridge `pid` ended.
double untilLogged(Machine& machine, Clock::time_point since, pid_t pid) {
    const auto logged = machine.events().waitForEvent("log", "line", "pid " + std::to_string(pid) + " ended");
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
    Bridge current = machine.startBridge("30", longRun);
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

// One reader, then `readers`, beside the same bridge: the service's CPU per
// frame delivered per reader in each, and what each reader beyond the first
// adds.
void readersRun(Machine& machine, int readers, int seconds) {
    // The camera takes frames only while someone reads it: a first viewer
    // while the bridge starts.
    auto opener = machine.startViewer();
    Machine::expect(opener->lineWhere([](const json& second) { return second.value("frames", 0) > 0; }),
                    "the viewer did not open the camera", *opener);
    Bridge bridge = admitBridge(machine, Clock::now(), [] {}).bridge;
    acceptedFrames(bridge, 10);
    opener->signal(SIGTERM);
    opener->wait();
    const ReadersCost one = readersCost(machine, 1, seconds);
    const ReadersCost many = readersCost(machine, readers, seconds);
    bridge.generator->signalGroup(SIGKILL);
    bridge.generator->wait();
    bridge.relay->wait();
    std::printf("readers of one camera: the service's CPU per frame delivered per reader (%d s each, bridge "
                "at 30 fps; %s)\n",
                seconds, machineLoad().c_str());
    std::printf("  %-8s %10s %14s %14s %20s %16s\n", "readers", "delivered", "per reader", "service CPU",
                "per frame per reader", "extension CPU");
    for (const ReadersCost* cost : {&one, &many})
        std::printf(
            "  %-8d %10llu %6llu to %-5llu %9.2f ms/s %17.1f us %11.2f ms/s\n", cost->readers,
            static_cast<unsigned long long>(cost->delivered), static_cast<unsigned long long>(cost->fewest),
            static_cast<unsigned long long>(cost->most), cost->serviceMs / cost->seconds,
            cost->delivered == 0 ? 0.0 : cost->serviceMs * 1000 / static_cast<double>(cost->delivered),
            cost->extensionMs / cost->seconds);
    const double perSecondMore = many.serviceMs / many.seconds - one.serviceMs / one.seconds;
    const double framesPerSecondMore =
        static_cast<double>(many.delivered) / many.seconds - static_cast<double>(one.delivered) / one.seconds;
    std::printf(
        "  each reader beyond the first: %.1f us of the service's CPU per frame delivered to it (baseline: "
        "%.1f us per frame with one reader, the feeding included)\n",
        framesPerSecondMore > 0 ? perSecondMore * 1000 / framesPerSecondMore : 0.0,
        one.delivered == 0 ? 0.0 : one.serviceMs * 1000 / static_cast<double>(one.delivered));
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
    int readers = 8;
    int readerSeconds = 15;
    options.add_option("--readers", readers, "readers of the camera beside one")->check(CLI::Range(2, 32));
    options.add_option("--reader-seconds", readerSeconds, "length of each readers' span")
        ->check(CLI::Range(3, 600));
    CLI11_PARSE(options, argc, argv);

    takeEndingSignals("CameraMachineBench");
    try {
        Machine machine({.folderPrefix = "ostrel-camera-bench"});
        std::printf("machine: service pid %d, camera extension pid %d, %s\n", machine.servicePid(),
                    machine.extensionPid(), machineLoad().c_str());
        std::fflush(stdout);
        latencyRun(machine, seconds, framesLog);
        std::fflush(stdout);
        readersRun(machine, readers, readerSeconds);
        std::fflush(stdout);
        killToAdmission(machine, kills);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "CameraMachineBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
