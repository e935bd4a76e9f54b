// The microphone across the processes of a fresh simulated machine, with
// the video path running, measured: the platform service, the audio server
// with the built plug-in, the camera extension launched by activation,
// `OstrelRelay stream` from a copy of Ostrel.app fed through a FIFO by
// MediaPacketGenerator (paced video at 30 frames per second and its tone
// with the audio marker every 4,800 frames), OstrelViewer reading "Ostrel
// Camera" and OstrelRecorder recording "Ostrel Microphone".
//
//   AudioMachineBench [--seconds S] [--markers-log FILE]
//
// Prints, each beside its goal and the baseline of the same run:
// - the wall-clock delay from the bridge's input to the recorder's read:
//   from each marker's write into the bridge's standard input (its host
//   time, the generator's) to the arrival of the cycle holding it at the
//   recorder; p0, p50, p90, p99 and max. The goals are judged on each
//   marker's own frame (the cycle's arrival less the frames after it in
//   its cycle: a recorder gets 512 frames at once, a grain of up to a cycle
//   that says nothing of the path): its spread p99 - p1 against one cycle
//   (10.67 ms), and the medians of the first and last 5 s (drift).
//   The baseline is the delay the design fixes for this run: the audio the
//   host keeps ahead in the bridge's ring (the generator's 2,560-frame
//   lead), the exchange's two cycles (a player renders two cycles ahead of
//   their mix), the cycle by which a mix's output time follows its cycle and
//   the loopback's 1,024 frames; what the machine adds is the measured delay
//   minus it. Then each marker's delay split into its stages from the
//   bridge's audio timeline (OSTREL_RELAY_AUDIO_TRACE), summed and set
//   against the measured total;
// - the picture-to-sound offset for the same program moment: the marker at
//   program position p and the video frame that begins there (p / 1,600,
//   at 30 frames per second), the recorder's arrival of the one against the
//   viewer's first delivery of the other (positive: sound after picture).
//   The baseline is what the design makes of this run's writes: the audio's
//   designed delay minus the video's designed wait (1.5 frame periods: a
//   frame taken at one tick is sent at the next, and waits half a period on
//   average for its tick) plus how much earlier the host wrote the sound
//   than the picture (measured per pair);
// - the cycles the player (the bridge) missed at the server during the S s
//   (60 by default), goal 0, beside the cycles it was served; the cycles
//   the recorder missed and the server's overload skips beside them.
//
// Every child runs in its own process group and is killed (group and all)
// on every way out; the machine's folder is removed.
#include "MachineBench.hpp"
#include <OstrelPlatformService/AudioProtocol.hpp>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

using namespace ostrel::bench;

constexpr double framesPerMillisecond = 48.0;
constexpr int cycleFrames = 512;
constexpr int loopbackFrames = 1024;
// A player renders the output of the cycle this many cycles ahead.
constexpr int exchangeFrames = 2 * cycleFrames;
// The generator's --audio-lead (its default): how far ahead of real time
// the host writes its audio.
constexpr int hostLeadFrames = 2560;
// The bridge's staging ring lets a backlog of this many frames stand, and
// skips back to the second when more wait.
constexpr int ringBacklogFrames = 4096;
constexpr int ringKeptFrames = 2048;
constexpr double cycleMs = cycleFrames / framesPerMillisecond;
// A cycle's mix plays at its output time, a buffer after the cycle.
constexpr int outputTimeFrames = cycleFrames;
constexpr double designedAudioDelayMs =
    (hostLeadFrames + exchangeFrames + outputTimeFrames + loopbackFrames) / framesPerMillisecond;
constexpr double framePeriodMs = 1000.0 / 30.0;
constexpr double designedVideoWaitMs = 1.5 * framePeriodMs;
// At 30 frames per second, frame n begins at program position n x 1,600.
constexpr std::uint64_t framesPerVideoFrame = 1600;

struct MarkerHeard {
    std::uint64_t position = 0;
    std::uint64_t writtenAt = 0; // host time, ns
    std::uint64_t arrivedAt = 0; // of the cycle holding it, at the recorder
    double inputSampleTime = 0;  // of the marker's own frame

    double delayMs() const { return double(arrivedAt - writtenAt) / 1e6; }
    // A recorder gets a cycle's frames at once, so a marker's cycle arrives
    // up to a cycle later than its own frame would have, by where in the
    // cycle it fell (cycles start at multiples of the cycle in input sample
    // time). Taking out the frames after it in its cycle leaves the path's
    // own delay, which a cycle's quantisation does not move.
    double frameDelayMs() const {
        const double offset = std::fmod(inputSampleTime, double(cycleFrames));
        return delayMs() - (double(cycleFrames) - offset) / framesPerMillisecond;
    }
};

struct FrameSeen {
    std::uint64_t writtenAt = 0;
    std::uint64_t firstDelivery = 0;
};

using ostrel::platform::machinetesting::jsonLines;

std::vector<MarkerHeard> markersHeard(const fs::path& file) {
    std::vector<MarkerHeard> markers;
    for (const json& line : jsonLines(file)) {
        MarkerHeard heard;
        heard.position = line.value("position", std::uint64_t{0});
        heard.writtenAt = line.value("hostTime", std::uint64_t{0});
        heard.arrivedAt = heard.writtenAt + line.value("delayNanoseconds", std::uint64_t{0});
        heard.inputSampleTime = line.value("inputSampleTime", 0.0);
        markers.push_back(heard);
    }
    return markers;
}

// The viewer's first delivery of each program frame, by the frame's index
// from 0 (its stamp's sequence - 1).
std::map<std::uint64_t, FrameSeen> framesSeen(const fs::path& file) {
    std::map<std::uint64_t, FrameSeen> frames;
    for (const json& line : jsonLines(file))
        if (line.value("delivery", "") == "first" && line["sequence"].is_number())
            frames.emplace(
                line["sequence"].get<std::uint64_t>() - 1,
                FrameSeen{line["hostTime"].get<std::uint64_t>(), line["deliveryTime"].get<std::uint64_t>()});
    return frames;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void printDistribution(const char* what, const std::vector<double>& values) {
    std::printf("  %-42s p0 %7.2f  p50 %7.2f  p90 %7.2f  p99 %7.2f  max %7.2f ms  (%zu)\n", what,
                percentile(values, 0), percentile(values, 0.5), percentile(values, 0.9),
                percentile(values, 0.99), percentile(values, 1), values.size());
}

double number(const json& value) {
    return value.is_number() ? value.get<double>() : -1;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

// How often the machine's server skipped cycles after a stall of its own.
int serverOverloads(const MachineRoot& root) {
    std::ifstream log(root.systemLog());
    int overloads = 0;
    for (std::string line; std::getline(log, line);)
        overloads += line.find("overload, skipped") != std::string::npos ? 1 : 0;
    return overloads;
}

// What the service says of a process's I/O once it ended.
json ioEnded(Machine& machine, pid_t pid) {
    while (const auto event = machine.events().waitFor(protocol::audio::endedIO))
        if (event->body.value("pid", 0) == pid)
            return event->body;
    throw std::runtime_error("the service did not report the end of the I/O of pid " + std::to_string(pid));
}

// The silence the player itself sent inside its program, from the server's
// mix log (the players' sum of each cycle, before the device's processing):
// each stretch of it delays everything after it by its length, as the
// bridge's ring plays on from where it ran dry. Whole cycles the player
// missed at the server leave silence too; they are counted apart.
struct PlayedSilence {
    int stretches = 0; // of two frames or more (the tone never holds two)
    std::int64_t frames = 0;
    std::int64_t longest = 0;
    std::int64_t cycles = 0; // mixed
};
PlayedSilence playedSilence(const fs::path& mixLog) {
    std::ifstream file(mixLog, std::ios::binary);
    std::vector<bool> silent;
    for (;;) {
        double sampleTime = 0;
        std::uint32_t frames = 0, channels = 0;
        if (!file.read(reinterpret_cast<char*>(&sampleTime), sizeof sampleTime) ||
            !file.read(reinterpret_cast<char*>(&frames), sizeof frames) ||
            !file.read(reinterpret_cast<char*>(&channels), sizeof channels) || channels == 0)
            break;
        std::vector<float> written(std::size_t{frames} * channels), sent(written.size());
        if (!file.read(reinterpret_cast<char*>(written.data()),
                       std::streamsize(written.size() * sizeof(float))) ||
            !file.read(reinterpret_cast<char*>(sent.data()), std::streamsize(sent.size() * sizeof(float))))
            break;
        for (std::size_t frame = 0; frame < frames; ++frame)
            silent.push_back(std::all_of(sent.begin() + std::ptrdiff_t(frame * channels),
                                         sent.begin() + std::ptrdiff_t((frame + 1) * channels),
                                         [](float sample) { return sample == 0.0f; }));
    }
    PlayedSilence found;
    found.cycles = std::int64_t(silent.size() / cycleFrames);
    const auto first = std::find(silent.begin(), silent.end(), false);
    const auto last = std::find(silent.rbegin(), silent.rend(), false).base();
    for (auto at = first; at < last;) {
        const auto end = std::find(at, last, false);
        if (const std::int64_t run = end - at; run >= 2) {
            ++found.stretches;
            found.frames += run;
            found.longest = std::max(found.longest, run);
        }
        at = end == last ? last : std::find(end, last, true);
    }
    return found;
}

// The bridge's audio timeline (OSTREL_RELAY_AUDIO_TRACE): every push into
// its staging ring and every render, on the machine's host time.
struct TracedPush {
    std::uint64_t at = 0;
    std::uint64_t writeIndex = 0; // after the push
    std::uint64_t count = 0;
    bool accepted = false;
};
struct TracedRender {
    std::uint64_t at = 0;
    std::uint64_t hostTime = 0; // of the output time stamp the unit gave
    double sampleTime = 0;
    std::uint64_t readBefore = 0, writeSeen = 0, readAfter = 0;
    std::uint32_t frames = 0;
    // Where the pull began: the ring skips to 2,048 before its write index
    // when more than 4,096 frames wait.
    std::uint64_t start() const {
        return writeSeen - readBefore > ringBacklogFrames ? writeSeen - ringKeptFrames : readBefore;
    }
    // The host time of sample time `sample` on the device's clock: the
    // stamp's host time is that of the sample a buffer before its sample
    // time (the server announces a cycle's output time, a buffer after the
    // cycle, with the cycle's host time moved on by the exchange's lead).
    double hostTimeOf(double sample) const {
        return double(hostTime) + (sample - (sampleTime - cycleFrames)) * 1e9 / 48'000.0;
    }
};
struct AudioTimeline {
    std::vector<TracedPush> pushes;
    std::vector<TracedRender> renders;
    std::uint64_t dropped = 0;
};
AudioTimeline audioTimeline(const fs::path& file) {
    AudioTimeline timeline;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "p") {
            TracedPush push;
            int accepted = 0;
            fields >> push.at >> push.writeIndex >> push.count >> accepted;
            push.accepted = accepted != 0;
            timeline.pushes.push_back(push);
        } else if (kind == "r") {
            TracedRender render;
            fields >> render.at >> render.hostTime >> render.sampleTime >> render.readBefore >>
                render.writeSeen >> render.readAfter >> render.frames;
            timeline.renders.push_back(render);
        } else if (kind == "dropped") {
            std::uint64_t pushes = 0, renders = 0;
            fields >> pushes >> renders;
            timeline.dropped = pushes + renders;
        }
    }
    return timeline;
}

struct Run {
    AudioTimeline timeline;
    PlayedSilence silence;
    std::vector<MarkerHeard> markers;
    std::map<std::uint64_t, FrameSeen> frames;
    json recorder, viewer, bridgeIO;
    int overloads = 0;
};

// `machine` keeps its server's mix log in its file "mix.f32".
Run runMachine(Machine& machine, int seconds) {
    Run run;
    const fs::path framesLog = machine.file("frames.jsonl"), markersLog = machine.file("markers.jsonl");
    auto viewer = machine.startViewer({"--frames-log", framesLog.string()});
    const auto frames = [](const json& second) {
        return !second.contains("summary") && second.value("frames", 0) > 0;
    };
    const auto onlyBlack = [](const json& second) {
        return !second.contains("summary") && second.value("frames", 0) > 0 &&
               second.value("black", -1) == second.value("frames", 0);
    };
    Machine::expect(viewer->lineWhere(frames), "the viewer did not open the camera", *viewer);
    // Longer than the program: ended by SIGTERM once the program has played out.
    auto recorder = std::make_unique<Child>(std::vector<std::string>{
        OSTREL_RECORDER_PATH, "--seconds", std::to_string(seconds + 60), "--output",
        machine.file("recording.wav").string(), "--markers-log", markersLog.string()});
    Machine::expect(
        recorder->lineWhere([](const json& line) { return line.value("state", "") == "recording"; }),
        "the recorder did not start", *recorder);

    // Only the bridge reads the setting; it is taken away again at once.
    ::setenv("OSTREL_RELAY_AUDIO_TRACE", machine.file("audio-trace.txt").c_str(), 1);
    Bridge bridge = machine.startFedBridge(std::string(OSTREL_GENERATOR_PATH) + " --pace --seconds " +
                                           std::to_string(seconds));
    ::unsetenv("OSTREL_RELAY_AUDIO_TRACE");
    Machine::expect(bridge.relay->lineWhere([](const json& line) { return line.value("ack", 0) == 2; }),
                    "the bridge took no audio", *bridge.relay);
    Machine::expect(bridge.generator->nextLine(std::chrono::seconds(seconds) + failureBound),
                    "the generator did not finish", *bridge.generator);
    // The camera is black again half a second after the last frame: by then
    // the last audio (the host's lead, the loopback) has long been heard.
    Machine::expect(viewer->lineWhere(onlyBlack), "the camera did not go black after the run", *viewer);

    recorder->signal(SIGTERM);
    const auto recorded =
        Machine::expect(recorder->lineWhere([](const json& line) { return line.contains("cyclesMissed"); }),
                        "the recorder gave no summary", *recorder);
    run.recorder = json::parse(recorded->text);
    recorder->wait();
    viewer->signal(SIGTERM);
    const auto seen =
        Machine::expect(viewer->lineWhere([](const json& line) { return line.value("summary", false); }),
                        "the viewer gave no summary", *viewer);
    run.viewer = json::parse(seen->text);
    viewer->wait();
    bridge.generator->signalGroup(SIGKILL); // the FIFO ends, and with it the bridge
    bridge.generator->wait();
    bridge.relay->wait();
    run.bridgeIO = ioEnded(machine, bridge.relay->pid());
    run.overloads = serverOverloads(machine.root());
    run.markers = markersHeard(markersLog);
    run.silence = playedSilence(machine.file("mix.f32"));
    run.frames = framesSeen(framesLog);
    run.timeline = audioTimeline(machine.file("audio-trace.txt"));
    return run;
}

void printAudioDelay(const Run& run, int seconds) {
    // The host writes its first lead of audio at once, and the bridge plays
    // it at once: markers in it are heard sooner than the steady delay.
    std::vector<double> delays, steady, steadyFrames, first, last;
    const std::uint64_t start = run.markers.front().writtenAt, end = run.markers.back().writtenAt;
    for (const MarkerHeard& heard : run.markers) {
        delays.push_back(heard.delayMs());
        if (heard.position < hostLeadFrames)
            continue;
        steady.push_back(heard.delayMs());
        steadyFrames.push_back(heard.frameDelayMs());
        if (heard.writtenAt - start < 5'000'000'000ULL)
            first.push_back(heard.frameDelayMs());
        if (end - heard.writtenAt < 5'000'000'000ULL)
            last.push_back(heard.frameDelayMs());
    }
    if (steady.empty() || first.empty() || last.empty())
        throw std::runtime_error("too few markers heard for the steady delay");
    const double median = percentile(steady, 0.5);
    const double spread = percentile(steadyFrames, 0.99) - percentile(steadyFrames, 0.01);
    const double wholeSpread = percentile(steadyFrames, 1) - percentile(steadyFrames, 0);
    const double drift = percentile(last, 0.5) - percentile(first, 0.5);
    std::printf("audio delay, bridge input (the marker's write) to the recorder's read, %d s of program\n",
                seconds);
    printDistribution("every marker", delays);
    printDistribution("steady (after the host's first lead)", steady);
    printDistribution("steady, the marker's own frame", steadyFrames);
    std::printf("    (its cycle's arrival less the frames after it in the cycle: the cycle's grain of up to "
                "%.2f ms taken out)\n",
                cycleMs);
    std::printf(
        "  baseline: the delay the design fixes         %7.2f ms = host lead %d + exchange %d + output "
        "time %d + loopback %d frames\n",
        designedAudioDelayMs, hostLeadFrames, exchangeFrames, outputTimeFrames, loopbackFrames);
    std::printf(
        "  the band the bridge's ring admits             %7.2f to %.2f ms (+ up to a cycle): its backlog "
        "stands anywhere from empty to %d frames before it skips back to %d\n",
        (exchangeFrames + outputTimeFrames + loopbackFrames) / framesPerMillisecond,
        (ringBacklogFrames + exchangeFrames + outputTimeFrames + loopbackFrames) / framesPerMillisecond,
        ringBacklogFrames, ringKeptFrames);
    std::printf("  the machine adds (steady median - baseline)  %7.2f ms = %.2f cycles\n",
                median - designedAudioDelayMs, (median - designedAudioDelayMs) / cycleMs);
    std::printf(
        "  spread of the frames' delay p99 - p1         %7.2f ms = %.2f cycles   (goal: within one cycle, "
        "%.2f ms)   %s\n",
        spread, spread / cycleMs, cycleMs, verdict(spread <= cycleMs));
    std::printf("    max - min %.2f ms (a marker the host wrote late is heard sooner after its write)\n",
                wholeSpread);
    std::printf(
        "  frames' delay, median of the first 5 s %.2f ms, of the last 5 s %.2f ms: drift %+.2f ms   (goal: "
        "within one cycle)   %s\n",
        percentile(first, 0.5), percentile(last, 0.5), drift, verdict(std::abs(drift) <= cycleMs));
    std::printf("  frames' delay, median of each 10 s (ms):");
    for (std::uint64_t from = start; from <= end; from += 10'000'000'000ULL) {
        std::vector<double> window;
        for (const MarkerHeard& heard : run.markers)
            if (heard.position >= hostLeadFrames && heard.writtenAt >= from &&
                heard.writtenAt < from + 10'000'000'000ULL)
                window.push_back(heard.frameDelayMs());
        if (!window.empty())
            std::printf(" %.2f", percentile(window, 0.5));
    }
    std::printf(
        "\n  what moves it: the bridge's own silence inside the program (its ring ran dry: the program plays "
        "on later by as much, up to the ring's 4,096-frame backlog)\n"
        "    %d stretches, %.2f ms in all, the longest %.2f ms, over %lld cycles mixed (server's mix log)\n",
        run.silence.stretches, double(run.silence.frames) / framesPerMillisecond,
        double(run.silence.longest) / framesPerMillisecond, static_cast<long long>(run.silence.cycles));
}

// Each steady marker's delay, split where the bridge's timeline and the
// device's clock place it: the stages follow one another, each measured from
// its own record (the marker's write time, the bridge's push and render, the
// render's output time stamp, the recorder's input sample time and arrival).
void printDelayBudget(const Run& run) {
    const AudioTimeline& timeline = run.timeline;
    enum Stage { write, ring, exchange, outputTime, loopback, inputBuffer, recorderWake, stages };
    const char* names[stages] = {
        "host write -> bridge push (pipe, intake)",
        "bridge ring: push -> its place in a render",
        "exchange: render -> the cycle it is mixed in",
        "device: a cycle's mix plays a buffer later",
        "plug-in loopback (mix -> input)",
        "input buffer: the rest of its input cycle",
        "recorder: cycle -> its I/O procedure",
    };
    std::vector<double> shares[stages], totals, residuals, pushFill, renderFill;
    int unplaced = 0;
    for (const MarkerHeard& heard : run.markers) {
        if (heard.position < hostLeadFrames)
            continue;
        const std::uint64_t p = heard.position;
        const auto push =
            std::find_if(timeline.pushes.begin(), timeline.pushes.end(),
                         [p](const TracedPush& at) { return at.accepted && at.writeIndex > p; });
        const auto render = std::find_if(timeline.renders.begin(), timeline.renders.end(),
                                         [p](const TracedRender& at) { return at.readAfter > p; });
        if (push == timeline.pushes.end() || push->writeIndex - push->count > p ||
            render == timeline.renders.end() || render->start() > p) {
            ++unplaced;
            continue;
        }
        const double k = double(p - render->start());
        const double outputSample = render->sampleTime + k;
        const double inputSample = heard.inputSampleTime;
        const double inputCycleEnd = (std::floor(inputSample / cycleFrames) + 1) * cycleFrames;
        const double mixCycle = render->hostTimeOf(render->sampleTime - cycleFrames);
        const double points[stages + 1] = {
            double(heard.writtenAt),
            double(push->at),
            double(render->at) + k * 1e9 / 48'000.0,
            mixCycle + k * 1e9 / 48'000.0,
            render->hostTimeOf(outputSample),
            render->hostTimeOf(inputSample),
            render->hostTimeOf(inputCycleEnd),
            double(heard.arrivedAt),
        };
        double sum = 0;
        for (int stage = 0; stage < stages; ++stage) {
            const double share = (points[stage + 1] - points[stage]) / 1e6;
            shares[stage].push_back(share);
            sum += share;
        }
        totals.push_back(heard.delayMs());
        residuals.push_back(std::abs(heard.delayMs() - sum));
    }
    for (const TracedPush& push : timeline.pushes) {
        // The ring's backlog just before each push: the host's lead as the bridge sees it.
        const auto render =
            std::upper_bound(timeline.renders.begin(), timeline.renders.end(), push.at,
                             [](std::uint64_t at, const TracedRender& r) { return at < r.at; });
        if (push.accepted && render != timeline.renders.begin())
            pushFill.push_back(double(push.writeIndex - push.count - std::prev(render)->readAfter) /
                               framesPerMillisecond);
    }
    for (const TracedRender& render : timeline.renders)
        if (render.writeSeen > 0)
            renderFill.push_back(double(render.writeSeen - render.readBefore) / framesPerMillisecond);
    std::printf("audio delay budget: each steady marker's delay split into its stages (ms)\n");
    if (totals.empty()) {
        std::printf("  no marker placed in the bridge's timeline (%d unplaced)\n", unplaced);
        return;
    }
    std::printf("  %-46s %8s %8s %8s\n", "stage", "p10", "median", "p90");
    double sumOfMedians = 0;
    for (int stage = 0; stage < stages; ++stage) {
        const double median = percentile(shares[stage], 0.5);
        sumOfMedians += median;
        std::printf("  %-46s %8.2f %8.2f %8.2f\n", names[stage], percentile(shares[stage], 0.1), median,
                    percentile(shares[stage], 0.9));
    }
    const double totalMedian = percentile(totals, 0.5);
    std::printf("  %-46s %8s %8.2f\n", "sum of the stages' medians", "", sumOfMedians);
    std::printf("  %-46s %8.2f %8.2f %8.2f\n", "measured total (recorder: write -> read)",
                percentile(totals, 0.1), totalMedian, percentile(totals, 0.9));
    std::printf(
        "  difference: sum of medians - median total %+.2f ms; per marker, |total - its stages| at most "
        "%.3f ms   (goal: under 1 ms)   %s\n",
        sumOfMedians - totalMedian, percentile(residuals, 1),
        verdict(std::abs(sumOfMedians - totalMedian) < 1.0 && percentile(residuals, 1) < 1.0));
    std::printf("  %zu markers placed, %d not found in the timeline, %llu trace records dropped\n",
                totals.size(), unplaced, static_cast<unsigned long long>(timeline.dropped));
    if (!pushFill.empty())
        printDistribution("ring backlog before each push", pushFill);
    printDistribution("ring backlog at each render", renderFill);
}

void printPictureToSound(const Run& run) {
    std::vector<double> offsets, soundAfterPictureWritten;
    for (const MarkerHeard& heard : run.markers) {
        if (heard.position % framesPerVideoFrame != 0)
            continue;
        const auto frame = run.frames.find(heard.position / framesPerVideoFrame);
        if (frame == run.frames.end())
            continue;
        offsets.push_back((double(heard.arrivedAt) - double(frame->second.firstDelivery)) / 1e6);
        soundAfterPictureWritten.push_back((double(heard.writtenAt) - double(frame->second.writtenAt)) / 1e6);
    }
    std::printf("picture-to-sound offset for the same program moment (marker at position p, frame p / 1,600; "
                "positive: sound after picture)\n");
    if (offsets.empty()) {
        std::printf("  no marker met a frame the viewer saw\n");
        return;
    }
    printDistribution("measured", offsets);
    const double written = percentile(soundAfterPictureWritten, 0.5);
    const double designed = designedAudioDelayMs - designedVideoWaitMs + written;
    std::printf(
        "  baseline: the design's for these writes      %7.2f ms = audio %.2f - video wait %.2f + the host "
        "wrote the sound %+.2f ms after the picture (median)\n",
        designed, designedAudioDelayMs, designedVideoWaitMs, written);
    std::printf("  measured median - baseline                   %7.2f ms\n",
                percentile(offsets, 0.5) - designed);
}

void printMisses(const Run& run, int seconds) {
    const auto missed = run.bridgeIO.value("missed", std::uint64_t{0});
    std::printf(
        "cycles missed by the player (the bridge) at the server during %d s with the video path running\n",
        seconds);
    std::printf("  missed %llu of %llu cycles served   (goal: 0)   %s\n",
                static_cast<unsigned long long>(missed),
                static_cast<unsigned long long>(run.bridgeIO.value("cycles", std::uint64_t{0})),
                verdict(missed == 0));
    std::printf(
        "  beside it: the recorder missed %d cycles, the server skipped cycles after a stall %d times\n",
        run.recorder.value("cyclesMissed", 0), run.overloads);
    const json& latency = run.viewer["latencyMs"];
    std::printf("  the video path meanwhile: %ld frames seen at %.2f fps, %ld lost, latency p50 %.2f ms\n",
                run.viewer.value("frames", 0L), number(run.viewer["fps"]), run.viewer.value("framesLost", 0L),
                number(latency["p50"]));
}

} // namespace

int main(int argc, char** argv) {
    CLI::App options("The microphone across the processes of a simulated machine, with the video path "
                     "running: audio delay, picture-to-sound offset and the player's missed cycles");
    int seconds = 60;
    std::string keptMarkers;
    options.add_option("--seconds", seconds, "length of the program")->check(CLI::Range(10, 3600));
    options.add_option("--markers-log", keptMarkers, "keep the recorder's log of the markers heard here");
    CLI11_PARSE(options, argc, argv);

    takeEndingSignals("AudioMachineBench");
    try {
        Machine machine({.folderPrefix = "ostrel-audio-bench", .audioMixLog = "mix.f32"});
        std::printf("machine: service pid %d, camera extension pid %d, %s\n", machine.servicePid(),
                    machine.extensionPid(), machineLoad().c_str());
        std::fflush(stdout);
        const Run run = runMachine(machine, seconds);
        if (!keptMarkers.empty())
            fs::copy_file(machine.file("markers.jsonl"), keptMarkers, fs::copy_options::overwrite_existing);
        if (run.markers.empty())
            throw std::runtime_error("the recorder heard no marker");
        std::printf("(%s at the end)\n", machineLoad().c_str());
        printAudioDelay(run, seconds);
        printDelayBudget(run);
        printPictureToSound(run);
        printMisses(run, seconds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "AudioMachineBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
