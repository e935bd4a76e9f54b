// The camera's start-up across the processes of a simulated machine: how
// long each of a host's first frames takes from its write to its first
// delivery at a viewer, split by stage, beside the same frames of the same
// run after the first second (the steady state).
//
//   CameraStartupBench [--starts N] [--seconds S] [--frames-log FILE]
//
// One machine (the platform service, the audio server, the camera extension
// activated from a copy of Ostrel.app) and one viewer reading "Ostrel
// Camera" stay up for the whole run, as a conferencing application keeps the
// camera open while a host starts streaming again and again. Each of the N
// starts (20 by default) is a fresh `OstrelRelay stream` from the app copy,
// fed through a FIFO by MediaPacketGenerator at 30 frames per second for S
// seconds (3 by default); as a host does, the generator writes its first
// frame once the bridge has reported ready. The bridge's start-up before
// that report (its connection, the code-signing check, starting the sink) is
// printed apart: no frame waits for it. Between starts the bench waits until
// the camera is back to black, so every start finds the extension's frame
// pipeline idle and the bridge's surfaces gone.
//
// Every process of the machine keeps timing marks (OSTREL_PLATFORM_TRACE_MARKS,
// platform/README.md): made by a few stores into a file mapped beforehand,
// so the real-time paths stay free of allocation, locks and system calls.
// The stages of a frame, joined by its surface and presentation times:
// - bridge intake: the host's write (the frame stamp) to the bridge's sample
//   stamp (read from the FIFO, copied into a pooled buffer, a new buffer's
//   making included);
// - in the sink queue: until the extension's consume at its tick takes it;
// - hand-over: the bridge's answer through the service to the extension's
//   receipt of the sample (its first mapping of the surface included);
// - held in the extension: until the next tick sends it (with the sink-queue
//   wait, the designed wait of one to two frame periods);
// - send: the tick's send through the service to the viewer's receipt (the
//   viewer's first mapping of the surface included);
// - viewer: receipt to delivery to the viewer's code.
// Printed: p50, p99 and max of each stage and of the total for the first
// second's first deliveries (the frames with stamp sequence 1 to 30 of each
// start) beside the frames after the first second; the total by frame
// index; the new surfaces and mappings of the first second; and the goal:
// the first second's p99 within 5 ms of the steady p99.
#include "MachineBench.hpp"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ostrel::bench;
using ostrel::platform::testing::readTraceMarks;
using ostrel::platform::testing::TraceMarkRecord;

// The platform's TraceMark numbers.
enum Mark : std::uint32_t {
    surfaceMade = 1,
    sampleLent,
    sampleArrived,
    surfaceMapped,
    surfaceReused,
    handedOver,
    forwarded,
};

constexpr int firstSecondFrames = 30;
constexpr double framePeriodMs = 1000.0 / 30.0;

double ms(std::int64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

// One process's marks, in the order they were made.
struct ProcessMarks {
    std::vector<TraceMarkRecord> marks;

    static ProcessMarks of(const fs::path& folder, pid_t pid) {
        ProcessMarks read{readTraceMarks(folder / ("marks-" + std::to_string(pid)))};
        std::stable_sort(read.marks.begin(), read.marks.end(),
                         [](const auto& a, const auto& b) { return a.hostTime < b.hostTime; });
        return read;
    }
    // The first mark of `kind` with `value` (and `surface`, unless 0).
    const TraceMarkRecord* withValue(std::uint32_t kind, std::int64_t value,
                                     std::uint64_t surface = 0) const {
        for (const auto& mark : marks)
            if (mark.mark == kind && mark.value == value && (surface == 0 || mark.surface == surface))
                return &mark;
        return nullptr;
    }
    // The latest mark of `kind` for `surface` made at or before `at`.
    const TraceMarkRecord* latest(std::uint32_t kind, std::uint64_t surface, std::uint64_t at) const {
        const TraceMarkRecord* found = nullptr;
        for (const auto& mark : marks) {
            if (mark.hostTime > at)
                break;
            if (mark.mark == kind && mark.surface == surface)
                found = &mark;
        }
        return found;
    }
    int count(std::uint32_t kind, std::uint64_t from, std::uint64_t to) const {
        int counted = 0;
        for (const auto& mark : marks)
            counted += mark.mark == kind && mark.hostTime >= from && mark.hostTime < to ? 1 : 0;
        return counted;
    }
    double nanosecondsOf(std::uint32_t kind, std::uint64_t from, std::uint64_t to) const {
        std::int64_t total = 0;
        for (const auto& mark : marks)
            if (mark.mark == kind && mark.hostTime >= from && mark.hostTime < to)
                total += mark.value;
        return static_cast<double>(total);
    }
};

struct Start {
    pid_t bridge = 0;
    std::uint64_t firstWriteAllowed = 0; // host time the generator was let go
    std::uint64_t end = 0;               // host time the camera was black again
    double startToReadyMs = 0;
};

enum Stage { intake, queued, handOver, held, send, viewerDelivery, total, beyondDesigned, stageCount };
constexpr const char* stageNames[stageCount] = {
    "bridge intake (write -> sample stamped)",
    "in the sink queue (-> consume answered)",
    "hand-over (-> the extension has it)",
    "held in the extension (-> tick's send)",
    "send (-> viewer's receipt)",
    "viewer (receipt -> delivery)",
    "total: host write -> first delivery",
    "  of which beyond the designed wait",
};

struct Frame {
    int start = 0;
    std::int64_t sequence = 0;
    double stages[stageCount] = {};
    bool newBridgeSurface = false, newExtensionMapping = false, newViewerMapping = false;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The frames of the viewer's log that are first deliveries of a host's frame,
// each split into its stages; a frame whose marks are not all there (its
// process's file full, or a start the bench did not count) is left out.
std::vector<Frame> framesOf(const fs::path& framesLog, const std::vector<Start>& starts,
                            const fs::path& marksFolder, pid_t service, pid_t extension, pid_t viewer,
                            int& unjoined) {
    const ProcessMarks ofService = ProcessMarks::of(marksFolder, service);
    const ProcessMarks ofExtension = ProcessMarks::of(marksFolder, extension);
    const ProcessMarks ofViewer = ProcessMarks::of(marksFolder, viewer);
    std::map<pid_t, ProcessMarks> ofBridges;
    for (const auto& start : starts)
        ofBridges[start.bridge] = ProcessMarks::of(marksFolder, start.bridge);
    std::vector<Frame> frames;
    unjoined = 0;
    for (const json& line : ostrel::platform::machinetesting::jsonLines(framesLog)) {
        if (line.value("delivery", std::string()) != "first" || !line["hostTime"].is_number() ||
            !line["sequence"].is_number())
            continue;
        const auto written = line["hostTime"].get<std::uint64_t>();
        const auto presented = line["presentationTime"].get<std::int64_t>();
        const auto delivered = line["deliveryTime"].get<std::int64_t>();
        int startIndex = -1;
        for (std::size_t i = 0; i < starts.size(); ++i)
            if (written >= starts[i].firstWriteAllowed && written < starts[i].end)
                startIndex = static_cast<int>(i);
        if (startIndex < 0)
            continue;
        const ProcessMarks& ofBridge = ofBridges[starts[std::size_t(startIndex)].bridge];
        const TraceMarkRecord* sent = ofExtension.withValue(sampleLent, presented);
        if (sent == nullptr) {
            ++unjoined;
            continue;
        }
        const std::uint64_t surface = sent->surface;
        const TraceMarkRecord* arrived = ofViewer.withValue(sampleArrived, presented, surface);
        const TraceMarkRecord* consumed = ofExtension.latest(sampleArrived, surface, sent->hostTime);
        const TraceMarkRecord* taken =
            consumed != nullptr ? ofBridge.withValue(sampleLent, consumed->value, surface) : nullptr;
        if (arrived == nullptr || consumed == nullptr || taken == nullptr) {
            ++unjoined;
            continue;
        }
        const auto stamped = static_cast<std::uint64_t>(consumed->value);
        Frame frame;
        frame.start = startIndex;
        frame.sequence = line["sequence"].get<std::int64_t>();
        const auto between = [](std::uint64_t from, std::uint64_t to) {
            return ms(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from));
        };
        frame.stages[intake] = between(written, stamped);
        frame.stages[queued] = between(stamped, taken->hostTime);
        frame.stages[handOver] = between(taken->hostTime, consumed->hostTime);
        frame.stages[held] = between(consumed->hostTime, sent->hostTime);
        frame.stages[send] = between(sent->hostTime, arrived->hostTime);
        frame.stages[viewerDelivery] = between(arrived->hostTime, static_cast<std::uint64_t>(delivered));
        frame.stages[total] = between(written, static_cast<std::uint64_t>(delivered));
        frame.stages[beyondDesigned] = frame.stages[total] - frame.stages[queued] - frame.stages[held];
        const TraceMarkRecord* made = ofBridge.latest(surfaceMade, surface, stamped);
        frame.newBridgeSurface = made != nullptr && made->hostTime >= written;
        const TraceMarkRecord* extensionMapped =
            ofExtension.latest(surfaceMapped, surface, consumed->hostTime);
        frame.newExtensionMapping =
            extensionMapped != nullptr && extensionMapped->hostTime >= taken->hostTime;
        const TraceMarkRecord* viewerMapped = ofViewer.latest(surfaceMapped, surface, arrived->hostTime);
        frame.newViewerMapping = viewerMapped != nullptr && viewerMapped->hostTime >= sent->hostTime;
        (void)ofService;
        frames.push_back(frame);
    }
    return frames;
}

void printTable(const std::vector<Frame>& frames) {
    std::vector<double> first[stageCount], steady[stageCount];
    for (const auto& frame : frames)
        for (int stage = 0; stage < stageCount; ++stage)
            (frame.sequence <= firstSecondFrames ? first : steady)[stage].push_back(frame.stages[stage]);
    std::printf("  %-42s %-28s %-28s\n", "stage (ms)", "first second", "steady (after the first second)");
    std::printf("  %-42s %-28s %-28s\n", "", ("n=" + std::to_string(first[0].size())).c_str(),
                ("n=" + std::to_string(steady[0].size())).c_str());
    std::printf("  %-42s %8s %8s %8s   %8s %8s %8s\n", "", "p50", "p99", "max", "p50", "p99", "max");
    for (int stage = 0; stage < stageCount; ++stage)
        std::printf("  %-42s %8.2f %8.2f %8.2f   %8.2f %8.2f %8.2f\n", stageNames[stage],
                    percentile(first[stage], 50), percentile(first[stage], 99), percentile(first[stage], 100),
                    percentile(steady[stage], 50), percentile(steady[stage], 99),
                    percentile(steady[stage], 100));
    const double firstP99 = percentile(first[total], 99), steadyP99 = percentile(steady[total], 99);
    std::printf("  first second's p99 %.2f ms, steady p99 %.2f ms: %+.2f ms   (goal: at most +5 ms)   %s\n",
                firstP99, steadyP99, firstP99 - steadyP99,
                firstP99 >= 0 && steadyP99 >= 0 && firstP99 - steadyP99 <= 5 ? "met" : "MISSED");
    std::printf("  designed wait: in the sink queue + held in the extension, one to two frame periods "
                "(%.1f-%.1f ms)\n",
                framePeriodMs, 2 * framePeriodMs);
}

void printByIndex(const std::vector<Frame>& frames) {
    struct Range {
        const char* name;
        std::int64_t from, to;
    };
    const Range ranges[] = {{"frame 1", 1, 1},        {"frame 2", 2, 2},
                            {"frame 3", 3, 3},        {"frames 4-10", 4, 10},
                            {"frames 11-30", 11, 30}, {"after the first second", 31, 1 << 30}};
    std::printf("  %-24s %6s %26s %26s\n", "by frame of each start", "n", "total p50 / p99 / max",
                "beyond designed p50 / p99");
    for (const auto& range : ranges) {
        std::vector<double> totals, beyond;
        for (const auto& frame : frames)
            if (frame.sequence >= range.from && frame.sequence <= range.to) {
                totals.push_back(frame.stages[total]);
                beyond.push_back(frame.stages[beyondDesigned]);
            }
        std::printf("  %-24s %6zu %8.2f / %6.2f / %6.2f %12.2f / %6.2f\n", range.name, totals.size(),
                    percentile(totals, 50), percentile(totals, 99), percentile(totals, 100),
                    percentile(beyond, 50), percentile(beyond, 99));
    }
}

void printFirstTouches(const std::vector<Frame>& frames, const std::vector<Start>& starts,
                       const fs::path& marksFolder, pid_t extension, pid_t viewer) {
    int bridgeNew = 0, extensionNew = 0, viewerNew = 0, firstFrames = 0;
    for (const auto& frame : frames) {
        if (frame.sequence > firstSecondFrames)
            continue;
        ++firstFrames;
        bridgeNew += frame.newBridgeSurface ? 1 : 0;
        extensionNew += frame.newExtensionMapping ? 1 : 0;
        viewerNew += frame.newViewerMapping ? 1 : 0;
    }
    std::printf("  first-second frames that met a new surface: the bridge made its buffer %d, the extension "
                "mapped it %d, the viewer mapped it %d (of %d)\n",
                bridgeNew, extensionNew, viewerNew, firstFrames);
    int made = 0;
    double madeNs = 0;
    for (const auto& start : starts) {
        const ProcessMarks ofBridge = ProcessMarks::of(marksFolder, start.bridge);
        made += ofBridge.count(surfaceMade, 0, UINT64_MAX);
        madeNs += ofBridge.nanosecondsOf(surfaceMade, 0, UINT64_MAX);
    }
    const ProcessMarks ofExtension = ProcessMarks::of(marksFolder, extension);
    const ProcessMarks ofViewer = ProcessMarks::of(marksFolder, viewer);
    const auto perStart = [&](const ProcessMarks& marks, std::uint32_t kind, double& nanoseconds) {
        int counted = 0;
        nanoseconds = 0;
        for (const auto& start : starts) {
            counted += marks.count(kind, start.firstWriteAllowed, start.end);
            nanoseconds += marks.nanosecondsOf(kind, start.firstWriteAllowed, start.end);
        }
        return counted;
    };
    double extensionNs = 0, viewerNs = 0;
    const int extensionMaps = perStart(ofExtension, surfaceMapped, extensionNs);
    const int viewerMaps = perStart(ofViewer, surfaceMapped, viewerNs);
    const auto each = [](double nanoseconds, int count) {
        return count > 0 ? nanoseconds / count / 1e6 : 0.0;
    };
    const double count = static_cast<double>(starts.size());
    std::printf(
        "  per start: the bridge made %.1f buffers (%.2f ms each), the extension mapped %.1f surfaces "
        "(%.3f ms each), the viewer %.1f (%.3f ms each)\n",
        made / count, each(madeNs, made), extensionMaps / count, each(extensionNs, extensionMaps),
        viewerMaps / count, each(viewerNs, viewerMaps));
    std::vector<double> ready;
    for (const auto& start : starts)
        ready.push_back(start.startToReadyMs);
    std::printf("  the bridge's start to its ready report (before the host's first write, not in the "
                "figures above): median %.1f ms, max %.1f ms\n",
                median(ready), *std::max_element(ready.begin(), ready.end()));
}

bool isReady(const json& line) {
    return line.value("state", std::string()) == "ready";
}

} // namespace

int main(int argc, char** argv) {
    CLI::App options("The camera's start-up across the processes of a simulated machine, by stage");
    int starts = 20;
    int seconds = 3;
    std::string framesLogOption;
    options.add_option("--starts", starts, "fresh bridges started one after another")
        ->check(CLI::Range(1, 200));
    options.add_option("--seconds", seconds, "how long each bridge is fed")->check(CLI::Range(2, 60));
    options.add_option("--frames-log", framesLogOption, "keep the viewer's per-frame log in this file");
    CLI11_PARSE(options, argc, argv);

    takeEndingSignals("CameraStartupBench");
    try {
        Machine machine({.folderPrefix = "ostrel-startup-bench", .traceMarks = "marks"});
        const fs::path marksFolder = machine.file("marks");
        const fs::path framesLog =
            framesLogOption.empty() ? machine.file("frames.jsonl") : fs::path(framesLogOption);
        std::printf("machine: service pid %d, camera extension pid %d, %s\n", machine.servicePid(),
                    machine.extensionPid(), machineLoad().c_str());
        std::fflush(stdout);
        auto viewer = machine.startViewer({"--frames-log", framesLog.string()});
        const auto onlyBlack = [](const json& second) {
            return !second.contains("summary") && second.value("frames", 0) > 0 &&
                   second.value("black", -1) == second.value("frames", 0);
        };
        Machine::expect(viewer->lineWhere(onlyBlack), "the viewer did not open the camera", *viewer);

        std::vector<Start> run;
        for (int i = 0; i < starts; ++i) {
            const fs::path go = machine.file("go-" + std::to_string(i));
            if (::mkfifo(go.c_str(), 0600) != 0)
                throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
            Start start;
            const auto startedAt = Clock::now();
            // The generator waits for the word to go, which the bench gives
            // once the bridge is ready, as a host waits for its ready report.
            Bridge bridge = machine.startFedBridge("read go < " + go.string() + "; " + OSTREL_GENERATOR_PATH +
                                                   " --fps 30 --seconds " + std::to_string(seconds));
            const auto ready = Machine::expect(bridge.relay->lineWhere(isReady),
                                               "the bridge did not get ready", *bridge.relay);
            start.bridge = bridge.relay->pid();
            start.startToReadyMs = millisecondsBetween(startedAt, ready->at);
            start.firstWriteAllowed = ostrel::platform::testing::hostTimeNanoseconds();
            {
                const int word = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
                if (word < 0 || ::write(word, "go\n", 3) != 3)
                    throw std::runtime_error("cannot let the generator go");
                ::close(word);
            }
            Machine::expect(bridge.generator->lineContaining("generated"), "the generator did not finish",
                            *bridge.generator);
            // The last frame repeated until stale: the camera is black again.
            Machine::expect(viewer->lineWhere(onlyBlack), "the camera did not go black after a start",
                            *viewer);
            start.end = ostrel::platform::testing::hostTimeNanoseconds();
            bridge.generator->signalGroup(SIGKILL); // the FIFO ends, and with it the bridge
            bridge.generator->wait();
            if (const int status = bridge.relay->wait(); status != 0)
                Machine::fail("the bridge ended with status " + std::to_string(status), *bridge.relay);
            run.push_back(start);
        }
        viewer->signal(SIGTERM);
        Machine::expect(viewer->lineWhere([](const json& line) { return line.value("summary", false); }),
                        "the viewer gave no summary", *viewer);
        const pid_t viewerPid = viewer->pid();
        viewer->wait();

        int unjoined = 0;
        const std::vector<Frame> frames = framesOf(framesLog, run, marksFolder, machine.servicePid(),
                                                   machine.extensionPid(), viewerPid, unjoined);
        std::printf(
            "start-up: %d fresh bridges, each fed at 30 fps for %d s; the machine and one viewer stay "
            "up between starts (%s at the end)\n",
            starts, seconds, machineLoad().c_str());
        std::printf(
            "  first deliveries of the host's frames: %zu split by stage (%d without all their marks)\n",
            frames.size(), unjoined);
        printTable(frames);
        printByIndex(frames);
        printFirstTouches(frames, run, marksFolder, machine.extensionPid(), viewerPid);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "CameraStartupBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
