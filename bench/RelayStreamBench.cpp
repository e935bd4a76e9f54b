// How fast `OstrelRelay stream` takes video packets from a pipe, next to the
// raw throughput of the same bytes through a pipe into a process that only
// reads them, and how much memory a stream run needs at its peak.
//
//   RelayStreamBench [--frames N] [--runs R]
//
// Both sides are fed by MediaPacketGenerator over a pipe, as a host would
// feed the bridge; the camera's sink is drained by the platform's immediate
// consumer. Figures are medians of R alternating runs.
#include <Ostrel/Shared.hpp>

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
    double seconds = 0;
    double consumerCpuSeconds = 0;   // user + system time of the consumer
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
Run pipeline(const std::vector<std::string>& generator, const std::vector<std::string>& consumer,
             const std::string& world) {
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
    for (ssize_t got; (got = ::read(reports[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            lines.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(reports[0]);
    int status = 0;
    rusage usage{};
    ::wait4(reader, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(consumer[0] + " failed: " + lines);
    ::waitpid(writer, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.maxResidentMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
    run.consumerCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

template <typename Field> double median(std::vector<Run> runs, Field field) {
    std::vector<double> values;
    for (const auto& run : runs)
        values.push_back(field(run));
    std::sort(values.begin(), values.end());
    return values.size() % 2 == 1 ? values[values.size() / 2]
                                  : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    long frames = 300;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--frames")
            frames = std::atol(argv[i + 1]);
        else if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
    }
    const std::string frameCount = std::to_string(frames);
    const std::string drained = writeWorld(R"({"camera":{"sinkConsumer":"immediate"}})");
    const std::string paced = writeWorld(R"({"camera":{"sinkConsumer":"paced"}})");

    std::vector<Run> raw, relay;
    for (int i = 0; i < runs; ++i) {
        raw.push_back(pipeline({OSTREL_GENERATOR_PATH, "--frames", frameCount, "--no-audio"},
                               {OSTREL_PIPE_DRAIN_PATH}, ""));
        relay.push_back(pipeline({OSTREL_GENERATOR_PATH, "--frames", frameCount, "--no-audio"},
                                 {OSTREL_RELAY_PATH, "stream"}, drained));
    }
    // The same run with audio and a camera that takes only 30 frames a
    // second: the sink queue stays full, the most buffers the bridge holds.
    std::vector<Run> mixed;
    for (int i = 0; i < runs; ++i)
        mixed.push_back(
            pipeline({OSTREL_GENERATOR_PATH, "--frames", frameCount}, {OSTREL_RELAY_PATH, "stream"}, paced));
    ::unlink(drained.c_str());
    ::unlink(paced.c_str());

    const double gigabytes = static_cast<double>(frames) * (ostrel::videoFrameBytes + 12) / 1e9;
    const double rawRate = static_cast<double>(frames) / median(raw, [](const Run& r) { return r.seconds; });
    const double relayRate =
        static_cast<double>(frames) / median(relay, [](const Run& r) { return r.seconds; });
    const double peakDrained = median(relay, [](const Run& r) { return r.maxResidentMegabytes; });
    const double peakPaced = median(mixed, [](const Run& r) { return r.maxResidentMegabytes; });
    double worst = 0;
    for (const auto* set : {&relay, &mixed})
        for (const auto& run : *set)
            worst = std::max(worst, run.maxResidentMegabytes);

    std::printf("stream ingest: %ld video packets (%.2f GB) per run, median of %d runs\n", frames, gigabytes,
                runs);
    std::printf("  raw pipe into a process that only reads:  %8.1f frames/s  (%.2f GB/s)\n", rawRate,
                rawRate * (ostrel::videoFrameBytes + 12) / 1e9);
    std::printf("  OstrelRelay stream, sink drained:         %8.1f frames/s  (%.0f of %ld frames accepted)\n",
                relayRate, median(relay, [](const Run& r) { return double(r.accepted); }), frames);
    std::printf("  ratio:                                    %8.1f %%        (goal: at least 80 %%)\n",
                100.0 * relayRate / rawRate);
    // On a loaded machine the wall-clock rates swing with the neighbours; the
    // CPU time each reader spends per frame is the steadier comparison.
    const double rawCpu =
        median(raw, [](const Run& r) { return r.consumerCpuSeconds; }) / double(frames) * 1e3;
    const double relayCpu =
        median(relay, [](const Run& r) { return r.consumerCpuSeconds; }) / double(frames) * 1e3;
    std::printf(
        "  CPU time per frame, reader / OstrelRelay: %8.3f ms / %.3f ms  (reader at %.1f %% of the bridge)\n",
        rawCpu, relayCpu, 100.0 * rawCpu / relayCpu);
    std::printf("peak memory of OstrelRelay stream (max RSS)\n");
    std::printf("  video only, sink drained:                 %8.1f MB\n", peakDrained);
    std::printf("  video and audio, camera paced at 30 Hz:   %8.1f MB  (%.0f of %ld frames accepted)\n",
                peakPaced, median(mixed, [](const Run& r) { return double(r.accepted); }), frames);
    std::printf("  largest of all runs:                      %8.1f MB  (goal: under 48 MB)\n", worst);
    return 0;
}
