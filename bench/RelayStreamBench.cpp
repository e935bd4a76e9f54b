// Bridge video ingest through a pipe: how fast `OstrelRelay stream` takes
// video packets, and what CPU time it spends per frame, next to a raw pipe
// reader of the same bytes measured in the same run; then how much memory a
// stream run needs at its peak.
//
//   RelayStreamBench [--frames N] [--runs R] [--bridge PATH]
//
// Both sides are fed by MediaPacketGenerator over a pipe, as a host would
// feed the bridge; the camera's sink is drained by the platform's immediate
// consumer, which takes every frame, so every acknowledgement must say
// "accepted" true: a run with any other acknowledgement does not count and
// is reported as invalid. The reader and the bridge run in pairs, back to
// back and in alternating order, so both see the same neighbours on a shared
// machine; the ratios are medians of the pairs' ratios (15 pairs by default). CPU time is user +
// system time of the reading process (wait4), all its threads included but
// the simulated camera's consumer, which runs in the bridge's process only
// because the camera is simulated there (it reports its own time). The
// bridge sizes its input pipe to a video frame where the system allows; the
// raw reader is given the same size, and it reads as any reader of packets
// must (each header, then exactly its payload into one frame's memory), so
// neither the pipe's size nor the read sizes are part of the ratio. A
// process's start and end are no cost of its frames: each side also runs on
// an input without packets, and the goal's CPU time per frame counts what a
// run takes beyond the median of those; frames per second are timed from
// each side's ready line (the bridge's own; the raw reader writes one once it
// has set up) to the end (the whole run's figures are printed too).
// --bridge measures another build of the bridge against the same baseline
// (an older one, to compare before and after a change).
#include <Ostrel/Shared.hpp>
#include <OstrelTesting/ProductWorld.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Run {
    bool valid = true;              // every video packet acknowledged, every acknowledgement accepted
    double seconds = 0;             // from the consumer's ready line (its start when it has none) to the end
    double wholeSeconds = 0;        // from the start of both to the end
    double consumerCpuSeconds = 0;  // user + system time of the consumer
    double consumerUserSeconds = 0; // its user time alone
    // Of the consumer's CPU time, the simulated camera's consumer thread's:
    // left out of consumerCpuSeconds (see main).
    double cameraSeconds = 0;
    double maxResidentMegabytes = 0; // of the consumer
    long accepted = 0;               // video acknowledgements with "accepted" true
    long acknowledged = 0;
};

std::string writeWorld(const std::string& document) {
    char name[] = "/tmp/ostrel-bench-world-XXXXXX";
    const int descriptor = ::mkstemp(name);
    if (descriptor < 0 ||
        ::write(descriptor, document.data(), document.size()) != static_cast<ssize_t>(document.size()))
        throw std::runtime_error("cannot write the world file");
    ::close(descriptor);
    return name;
}

pid_t spawn(const std::vector<std::string>& arguments, int input, int output, const std::string& world) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    if (!world.empty())
        environment.push_back("OSTREL_PLATFORM_WORLD=" + world);
    for (char** variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, texts[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + texts[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// generator | consumer, timed from the start of both to the exit of both.
// `cameraTimes`, when given, is the file the world's camera consumer writes
// its CPU time to.
Run pipeline(const std::vector<std::string>& generator, const std::vector<std::string>& consumer,
             const std::string& world, const std::string& cameraTimes = "") {
    if (!cameraTimes.empty())
        ::unlink(cameraTimes.c_str());
    int packets[2], reports[2];
    if (::pipe2(packets, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const auto start = std::chrono::steady_clock::now();
    const pid_t writer = spawn(generator, -1, packets[1], "");
    const pid_t reader = spawn(consumer, packets[0], reports[1], world);
    ::close(packets[0]);
    ::close(packets[1]);
    ::close(reports[1]);

    Run run;
    std::string lines;
    char buffer[65536];
    auto ready = start;
    for (ssize_t got; (got = ::read(reports[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            lines.append(buffer, static_cast<std::size_t>(got));
        if (ready == start && lines.find("\"state\":\"ready\"") != std::string::npos)
            ready = std::chrono::steady_clock::now();
    }
    ::close(reports[0]);
    int status = 0;
    rusage usage{};
    ::wait4(reader, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(consumer[0] + " failed: " + lines);
    ::waitpid(writer, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    run.seconds = std::chrono::duration<double>(end - ready).count();
    run.wholeSeconds = std::chrono::duration<double>(end - start).count();
    run.maxResidentMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
    run.consumerUserSeconds =
        static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    run.consumerCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A bridge built before the consumer reported its time (--bridge) has
    // all of it counted.
    if (std::FILE* file = cameraTimes.empty() ? nullptr : std::fopen(cameraTimes.c_str(), "r")) {
        long long nanoseconds = 0;
        if (std::fscanf(file, "%lld", &nanoseconds) == 1) {
            run.cameraSeconds = static_cast<double>(nanoseconds) / 1e9;
            run.consumerCpuSeconds -= run.cameraSeconds;
        }
        std::fclose(file);
    }
    for (std::size_t at = 0; (at = lines.find("\"ack\":1", at)) != std::string::npos; ++at)
        ++run.acknowledged;
    for (std::size_t line = 0, end; (end = lines.find('\n', line)) != std::string::npos; line = end + 1) {
        const std::string_view text(lines.data() + line, end - line);
        if (text.find("\"ack\":1") != std::string_view::npos &&
            text.find("\"accepted\":true") != std::string_view::npos)
            ++run.accepted;
    }
    return run;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.size() % 2 == 1 ? values[values.size() / 2]
                                  : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

template <typename Field> double median(const std::vector<Run>& runs, Field field) {
    std::vector<double> values;
    for (const auto& run : runs)
        values.push_back(field(run));
    return median(std::move(values));
}

double frameRate(const Run& run, long frames) {
    return static_cast<double>(frames) / run.wholeSeconds;
}

double cpuPerFrame(const Run& run, long frames) {
    return run.consumerCpuSeconds / static_cast<double>(frames);
}

} // namespace

int main(int argc, char** argv) {
    long frames = 600;
    // One pair's ratio moves by a quarter from pair to pair on this shared
    // machine (neighbours, memory bandwidth); the median of 15 settles
    // within a few hundredths, that of 7 did not.
    int runs = 15;
    std::string bridge = OSTREL_RELAY_PATH;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--frames")
            frames = std::atol(argv[i + 1]);
        else if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (option == "--bridge")
            bridge = argv[i + 1];
    }
    const std::string frameCount = std::to_string(frames);
    // The camera is simulated inside the bridge's process: its consumer
    // thread's CPU time is the camera's, not the bridge's, and is left out.
    const std::string cameraTimes = writeWorld("");
    const std::string drained = writeWorld(ostrel::testing::productWorldDocument(
        R"({"camera":{"sinkConsumer":"immediate","sinkConsumerTimes":")" + cameraTimes + R"("}})"));
    const std::string paced = writeWorld(
        ostrel::testing::productWorldDocument(std::string(R"({"camera":{"sinkConsumer":"paced"}})")));
    const std::vector<std::string> videoOnly = {OSTREL_GENERATOR_PATH, "--frames", frameCount, "--no-audio"};
    // The bridge asks for a pipe of one video frame; the raw reader asks the
    // same, so both read through a pipe of the same size.
    const std::string pipeBytes = std::to_string(ostrel::programVideoFormat.frameBytes());
    const std::vector<std::string> rawReader = {OSTREL_PIPE_DRAIN_PATH, "--packets", "--pipe-bytes",
                                                pipeBytes};
    const std::vector<std::string> noPackets = {OSTREL_GENERATOR_PATH, "--frames", "0", "--no-audio"};

    std::vector<Run> raw, relay, landing, narrow, cheapest, inTurn, rawIdle, relayIdle;
    std::vector<double> rateRatios;
    for (int i = 0; i < runs; ++i) {
        Run reader, bridged;
        if (i % 2 == 0) {
            reader = pipeline(videoOnly, rawReader, "");
            bridged = pipeline(videoOnly, {bridge, "stream"}, drained, cameraTimes);
        } else {
            bridged = pipeline(videoOnly, {bridge, "stream"}, drained, cameraTimes);
            reader = pipeline(videoOnly, rawReader, "");
        }
        bridged.valid = bridged.acknowledged == frames && bridged.accepted == frames;
        if (!bridged.valid) {
            std::printf("  invalid run %d: %ld of %ld video packets acknowledged, %ld accepted\n", i + 1,
                        bridged.acknowledged, frames, bridged.accepted);
            continue;
        }
        raw.push_back(reader);
        relay.push_back(bridged);
        rawIdle.push_back(pipeline(noPackets, rawReader, ""));
        relayIdle.push_back(pipeline(noPackets, {bridge, "stream"}, drained, cameraTimes));
        landing.push_back(
            pipeline(videoOnly, {OSTREL_PIPE_DRAIN_PATH, "--frame-memory", "--pipe-bytes", pipeBytes}, ""));
        cheapest.push_back(pipeline(videoOnly, {OSTREL_PIPE_DRAIN_PATH, "--pipe-bytes", pipeBytes}, ""));
        narrow.push_back(pipeline(videoOnly, {OSTREL_PIPE_DRAIN_PATH}, ""));
        inTurn.push_back(pipeline(
            videoOnly,
            {OSTREL_PIPE_DRAIN_PATH, "--packets", "--frames-in-turn", "2", "--pipe-bytes", pipeBytes}, ""));
    }
    const auto cpuSeconds = [](const Run& r) { return r.consumerCpuSeconds; };
    const double rawStartAndEnd = median(rawIdle, cpuSeconds);
    const double relayStartAndEnd = median(relayIdle, cpuSeconds);
    // Frames per second from each side's ready line: how long a process
    // takes to start is no part of its ingest rate.
    const auto rawRate = [&](const Run& r) { return double(frames) / r.seconds; };
    const auto relayRate = rawRate;
    std::vector<double> cpuRatios, wholeRunRatios, wholeRunRateRatios;
    for (std::size_t i = 0; i < relay.size(); ++i) {
        rateRatios.push_back(relayRate(relay[i]) / rawRate(raw[i]));
        wholeRunRateRatios.push_back(frameRate(relay[i], frames) / frameRate(raw[i], frames));
        cpuRatios.push_back((relay[i].consumerCpuSeconds - relayStartAndEnd) /
                            (raw[i].consumerCpuSeconds - rawStartAndEnd));
        wholeRunRatios.push_back(cpuPerFrame(relay[i], frames) / cpuPerFrame(raw[i], frames));
    }
    // The same run with audio and a camera that takes only 30 frames a
    // second: the sink queue stays full, the most buffers the bridge holds.
    std::vector<Run> mixed;
    for (int i = 0; i < runs; ++i)
        mixed.push_back(pipeline({OSTREL_GENERATOR_PATH, "--frames", frameCount}, {bridge, "stream"}, paced));
    ::unlink(drained.c_str());
    ::unlink(cameraTimes.c_str());
    ::unlink(paced.c_str());

    const double gigabytes =
        static_cast<double>(frames) * (ostrel::programVideoFormat.frameBytes() + 12) / 1e9;
    std::printf("bridge video ingest through a pipe: %ld video packets (%.2f GB) per run, sink drained by a "
                "consumer that takes every frame\n",
                frames, gigabytes);
    std::printf("  bridge: %s\n", bridge.c_str());
    std::printf("  valid runs: %zu of %d (valid: all %ld acknowledgements \"accepted\" true)\n", relay.size(),
                runs, frames);
    if (relay.empty()) {
        std::printf("  INVALID: no run of the bridge had every frame accepted; no figures\n");
        return 1;
    }
    const auto rate = [&](const Run& r) { return frameRate(r, frames); };
    const auto cpu = [&](const Run& r) { return cpuPerFrame(r, frames) * 1e3; };
    const auto rawCpu = [&](const Run& r) {
        return (r.consumerCpuSeconds - rawStartAndEnd) / double(frames) * 1e3;
    };
    const auto relayCpu = [&](const Run& r) {
        return (r.consumerCpuSeconds - relayStartAndEnd) / double(frames) * 1e3;
    };
    const double rateRatio = median(rateRatios);
    const double cpuRatio = median(cpuRatios);
    std::printf(
        "  frames per second:   raw reader %8.1f   OstrelRelay %8.1f   ratio %.3f  (goal: at least 0.90)"
        "%s\n",
        median(raw, rawRate), median(relay, relayRate), rateRatio, rateRatio >= 0.90 ? "" : "  MISSED");
    std::printf("    whole run:  raw reader %8.1f   OstrelRelay %8.1f   ratio %.3f\n", median(raw, rate),
                median(relay, rate), median(wholeRunRateRatios));
    std::printf(
        "  CPU time per frame:  raw reader %6.3f ms  OstrelRelay %6.3f ms  ratio %.3f  (goal: at most "
        "1.15)%s\n",
        median(raw, rawCpu), median(relay, relayCpu), cpuRatio, cpuRatio <= 1.15 ? "" : "  MISSED");
    std::printf("    left out: the simulated camera's consumer thread in the bridge's process, %6.3f ms per "
                "frame\n",
                median(relay, [&](const Run& r) { return r.cameraSeconds / double(frames) * 1e3; }));
    std::printf("    start and end of a run without packets: raw reader %6.1f ms  OstrelRelay %6.1f ms\n",
                rawStartAndEnd * 1e3, relayStartAndEnd * 1e3);
    std::printf("    whole run over its frames:  raw reader %6.3f ms  OstrelRelay %6.3f ms  ratio %.3f\n",
                median(raw, cpu), median(relay, cpu), median(wholeRunRatios));
    // Most of either side's time is the kernel copying out of the pipe; the
    // user part shows what the bridge itself adds.
    const auto user = [&](const Run& r) { return r.consumerUserSeconds / double(frames) * 1e3; };
    std::printf("  of which user time:  raw reader %6.3f ms  OstrelRelay %6.3f ms\n", median(raw, user),
                median(relay, user));
    // Not goals: readers that do less than a reader of packets, whole runs.
    std::printf(
        "  diagnostic: a raw reader ignoring packet bounds takes %6.3f ms per frame (OstrelRelay at "
        "%.3f of it);\n    landing the bytes in frame memory, %6.3f ms per frame (OstrelRelay at %.3f "
        "of it)\n",
        median(cheapest, cpu), median(relay, cpu) / median(cheapest, cpu), median(landing, cpu),
        median(relay, cpu) / median(landing, cpu));
    // Not a goal: the bridge hands each frame to the camera and reads the
    // next into another buffer while the camera still holds the last, so its
    // copies land in at least two frames' memory in turn, not one.
    std::printf(
        "  diagnostic: a packet reader landing frames in two frame buffers in turn takes %6.3f ms per "
        "frame (OstrelRelay at %.3f of it)\n",
        median(inTurn, rawCpu), median(relay, relayCpu) / median(inTurn, rawCpu));
    // Not a goal: what the pipe's size alone is worth to a reader.
    std::printf("  diagnostic: a raw reader through a pipe of the system's default size takes %6.3f ms per "
                "frame\n",
                median(narrow, cpu));
    std::printf("  pairs' ratios, frames per second: ");
    for (const double ratio : rateRatios)
        std::printf(" %.3f", ratio);
    std::printf("\n  pairs' ratios, CPU time per frame:");
    for (const double ratio : cpuRatios)
        std::printf(" %.3f", ratio);
    std::printf("\n");

    double worst = 0;
    for (const auto* set : {&relay, &mixed})
        for (const auto& run : *set)
            worst = std::max(worst, run.maxResidentMegabytes);
    std::printf("peak memory of OstrelRelay stream (max RSS)\n");
    std::printf("  video only, sink drained:                 %8.1f MB\n",
                median(relay, [](const Run& r) { return r.maxResidentMegabytes; }));
    std::printf("  video and audio, camera paced at 30 Hz:   %8.1f MB  (%.0f of %ld frames accepted)\n",
                median(mixed, [](const Run& r) { return r.maxResidentMegabytes; }),
                median(mixed, [](const Run& r) { return double(r.accepted); }), frames);
    std::printf("  largest of all runs:                      %8.1f MB  (goal: under 48 MB)\n", worst);
    return 0;
}
