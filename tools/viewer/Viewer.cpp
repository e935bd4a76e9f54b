/*
 * Drives a whole viewing run from one loop on the main thread: keep the camera open, wait for a
 * sample, process it, and report once a second. Each sample goes through receive, which reads its
 * pixels, feeds the statistics and the frames log, and passes it on to the held frames. A device
 * that vanishes is closed in secondPassed and opened again by keepOpen on a later pass. finish
 * collects what is still outstanding and prints the summary.
 */
#include "Viewer.hpp"

#include "SampleFrame.hpp"

#include <FrameHash.hpp>
#include <Ostrel/CFOwned.hpp>
#include <Ostrel/Shared.hpp>

#include <nlohmann/json.hpp>

#include <CoreMedia/CMSync.h>

#include <ProgramOptions.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace ostrel::tools {
namespace {

constexpr auto reopenInterval = std::chrono::milliseconds(100);
// Whole nanoseconds, the fraction dropped: a frame duration of 1/30 s would give 33,333,333.
constexpr HostNanoseconds framePeriod =
    1'000'000'000LL * programVideoFormat.frameDurationValue / programVideoFormat.frameDurationTimescale;

// Reads the same host clock that stamps deliveries in CameraReader, so the two times can be
// compared.
HostNanoseconds hostNow() {
    return nanoseconds(CMClockGetTime(CMClockGetHostTimeClock()));
}

nlohmann::json optionalNumber(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json toJson(const std::optional<Percentiles>& percentiles) {
    if (!percentiles)
        return nullptr;
    return {{"p50", percentiles->p50},
            {"p90", percentiles->p90},
            {"p99", percentiles->p99},
            {"max", percentiles->max}};
}

nlohmann::json toJson(const IntervalReport& report) {
    return {{"frames", report.frames},
            {"fps", report.framesPerSecond},
            {"black", report.black},
            {"stalls", report.stalls},
            {"latencyP50Ms", optionalNumber(report.latencyP50Milliseconds)}};
}

nlohmann::json toJson(const Summary& summary) {
    return {{"summary", true},
            {"frames", summary.frames},
            {"fps", summary.framesPerSecond},
            {"black", summary.black},
            {"distinctFrames", summary.distinctFrames},
            {"stampedFrames", summary.stampedFrames},
            {"distinctStampedFrames", summary.distinctStampedFrames},
            {"repeats", summary.repeats},
            {"olderFrames", summary.olderFrames},
            {"stalls", summary.stalls},
            {"framesLost", summary.framesLost},
            {"latencyMs", toJson(summary.latency)},
            {"deliveryDelayMs", toJson(summary.deliveryDelay)},
            {"changedAfterReceipt", summary.changedAfterReceipt},
            {"deviceRestarts", summary.deviceRestarts}};
}

nlohmann::json frameLogLine(std::uint64_t index, const PendingSample& sample, HostNanoseconds presentation,
                            const FrameFacts& facts, FrameVerdict verdict) {
    // sequence and hostTime start as null and are filled in only from a stamp, so every log line
    // has the same keys. An unreadable frame logs a null hash rather than the default 0.
    nlohmann::json line = {{"index", index},
                           {"presentationTime", presentation},
                           {"deliveryTime", sample.deliveryTime},
                           {"hash", facts.readable ? nlohmann::json(frameHashText(facts.hash)) : nullptr},
                           {"black", facts.black},
                           {"flash", facts.flash},
                           {"sequence", nullptr},
                           {"hostTime", nullptr},
                           {"delivery", deliveryName(verdict.delivery)},
                           {"distinct", verdict.distinct}};
    if (facts.stamp) {
        line["sequence"] = facts.stamp->sequence;
        line["hostTime"] = facts.stamp->hostTime;
    }
    return line;
}

} // namespace

// reader and held are built from options, not from the moved-from parameter, which works because
// options is declared before them in the class.
Viewer::Viewer(ViewerOptions givenOptions)
    : options(std::move(givenOptions)), reader(options.deviceName), held(options.hold),
      statistics(framePeriod, hostNow()) {}

Viewer::~Viewer() {
    if (framesLog != nullptr)
        std::fclose(framesLog);
}

// The flag is set before the wake, so that the loop, once woken from its wait, finds it set.
void Viewer::requestStop() {
    stopRequested.store(true, std::memory_order_relaxed);
    reader.wake();
}

int Viewer::run() {
    if (!openFiles())
        return 1;
    // In no machine no device can ever appear, so there is nothing to wait for.
    if (const auto missing = program::machineSettingMissing()) {
        std::cerr << "OstrelViewer: " << *missing << "\n";
        finish();
        return 1;
    }
    const auto start = Clock::now();
    // Zero or a negative number of seconds means no end: the loop then leaves only on a stop
    // request or when the camera cannot be opened.
    const auto end = options.seconds > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(options.seconds))
                                         : Clock::time_point::max();
    auto nextSecond = start + std::chrono::seconds(1);
    while (!stopRequested.load(std::memory_order_relaxed) && Clock::now() < end) {
        if (!keepOpen(start)) {
            // A missing service explains a missing device, and says what to do.
            if (const auto missing = program::serviceMissingAtSetting())
                std::cerr << "OstrelViewer: " << *missing << "\n";
            else
                std::cerr << "OstrelViewer: cannot open \"" << options.deviceName << "\" within "
                          << options.waitSeconds << " s: " << lastOpenError << "\n";
            // Still prints a summary, so a run that never got a camera ends with the same last
            // line as any other.
            finish();
            return 1;
        }
        // The wait never runs past the next report or the end of the run, so both stay on time
        // when no frames come.
        auto deadline = std::min(nextSecond, end);
        // With no camera open no sample can arrive, so this wait serves as the pause between
        // attempts to open it.
        if (!reader.isOpen())
            deadline = std::min(deadline, Clock::now() + reopenInterval);
        if (const auto sample = reader.waitForSample(deadline))
            receive(*sample);
        if (Clock::now() >= nextSecond) {
            secondPassed();
            // Steps from the planned time, not from now, so that small delays do not add up. After
            // a delay of several seconds, the following passes report one after another until the
            // schedule has caught up.
            nextSecond += std::chrono::seconds(1);
        }
    }
    finish();
    return 0;
}

bool Viewer::openFiles() {
    if (!options.framesLogPath.empty()) {
        framesLog = std::fopen(options.framesLogPath.c_str(), "w");
        if (framesLog == nullptr) {
            std::cerr << "OstrelViewer: cannot write " << options.framesLogPath << ": "
                      << std::strerror(errno) << "\n";
            return false;
        }
    }
    if (!options.snapshotFolder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(options.snapshotFolder, error);
        if (error) {
            std::cerr << "OstrelViewer: cannot make " << options.snapshotFolder << ": " << error.message()
                      << "\n";
            return false;
        }
    }
    return true;
}

// The wait limit applies only until the first success. With 10 s allowed, a failure at 9.9 s
// returns true and the loop tries again, while one at 10 s returns false. Once the camera has been
// open, failures are retried for as long as the run lasts.
bool Viewer::keepOpen(Clock::time_point start) {
    if (reader.isOpen())
        return true;
    if (const auto error = reader.open()) {
        lastOpenError = *error;
        const auto waited = std::chrono::duration<double>(Clock::now() - start).count();
        return everOpened || waited < options.waitSeconds;
    }
    // The first success is the start of the run, not a restart.
    if (everOpened)
        statistics.addDeviceRestart();
    everOpened = true;
    return true;
}

void Viewer::receive(const PendingSample& sample) {
    // Takes over the reference that came with the pending sample and releases it on return; the
    // held frames keep one of their own.
    const CFOwned<CMSampleBufferRef> owned(sample.sample);
    const HostNanoseconds presentation = nanoseconds(CMSampleBufferGetPresentationTimeStamp(sample.sample));
    FrameFacts facts;
    {
        // The lock lasts only for this block, which covers both the reading and the snapshot's
        // copy; logging and holding need no pixels locked here.
        const LockedFrame frame(sample.sample);
        facts = readFrameFacts(frame);
        ++received;
        // received counts unreadable frames too and starts at 1, so an interval of 5 picks frames
        // 5, 10 and 15. An unreadable frame that is due is passed over, not replaced by the next.
        // The test for zero also keeps the remainder from dividing by zero.
        if (frame.readable() && options.snapshotEvery > 0 && received % options.snapshotEvery == 0)
            snapshot(frame.pixels());
    }
    // A flash's first frame is its onset; the camera may send it again.
    if (facts.flash && !lastFlash)
        ++flashes;
    // Black and unreadable frames carry no flash, so one between two flash frames makes the second
    // count as a new onset.
    lastFlash = facts.flash;
    // An unreadable frame is passed without a hash, since 0 would look like a real one shared by
    // all such frames.
    const FrameVerdict verdict =
        statistics.add({sample.deliveryTime, presentation, facts.black,
                        facts.readable ? std::optional(facts.hash) : std::nullopt, facts.stamp});
    if (framesLog != nullptr) {
        const std::string line = frameLogLine(received, sample, presentation, facts, verdict).dump() + "\n";
        std::fputs(line.c_str(), framesLog);
    }
    // Each frame let go with altered pixels is counted singly; an unreadable frame has no hash to
    // compare later and is not held.
    if (facts.readable)
        for (std::size_t changed = held.hold(sample.sample, facts.hash); changed > 0; --changed)
            statistics.addChangedAfterReceipt();
}

void Viewer::snapshot(const FrameView& pixels) {
    if (!snapshots)
        snapshots = std::make_unique<SnapshotWriter>();
    // The file carries the frame's index from the frames log, so frame-10.png belongs to the line
    // with index 10, and skipped snapshots leave gaps in the numbering.
    if (!snapshots->write(options.snapshotFolder + "/frame-" + std::to_string(received) + ".png", pixels))
        ++snapshotsSkipped;
}

void Viewer::secondPassed() {
    const IntervalReport report = statistics.takeInterval(hostNow());
    if (!options.quiet)
        std::cout << toJson(report).dump() << std::endl;
    // Once a second rather than per line: a reader of a running viewer's log
    // is at most a second behind, at no cost per frame.
    if (framesLog != nullptr)
        std::fflush(framesLog);
    // Checked every second, which also covers a second without frames: a
    // device that went away (its extension restarted) is opened afresh.
    if (reader.isOpen() && !reader.stillPresent()) {
        std::cerr << "OstrelViewer: \"" << options.deviceName << "\" went away; opening it again\n";
        // Only closes; the next pass of the loop opens the device again through keepOpen.
        reader.close();
    }
}

void Viewer::finish() {
    // Closed first, so that no further samples are delivered while the totals are gathered.
    reader.close();
    // Every snapshot taken is on disk before the summary says the run ended.
    const std::uint64_t snapshotsWritten = snapshots ? snapshots->finish() : 0;
    // Frames still held are checked now, before the summary is taken, or their changes would be
    // missing from it.
    for (std::size_t changed = held.releaseAll(); changed > 0; --changed)
        statistics.addChangedAfterReceipt();
    if (framesLog != nullptr)
        std::fflush(framesLog);
    nlohmann::json summary = toJson(statistics.summary());
    summary["snapshotsWritten"] = snapshotsWritten;
    summary["snapshotsSkipped"] = snapshotsSkipped;
    summary["flashes"] = flashes;
    std::cout << summary.dump() << std::endl;
}

} // namespace ostrel::tools
