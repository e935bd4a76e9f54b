// A player in its own process (the HAL output unit, as the bridge plays)
// against the machine's audio server in real time: how many cycles it
// missed (goal 0) beside how many it was served, as the server reports them
// when the player's I/O ends. Processes: the platform service and the audio
// server on a temporary root, then the player; all are ended at the end.
//
// Usage: AudioPlayerMissesBench [seconds]   (default 60)
#include <Ostrel/Shared.hpp>
#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/ServiceConnection.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace ostrel::platform::service;

namespace {

// Measures cycles missed by a real player process by running three children in turn: the platform
// service, the audio server, then the player. Each child's standard output comes back through a
// pipe, and its first line tells the parent that it is ready or, for the player, what it had to
// say. The figures themselves come from an event the service connection delivers, which main waits
// for under a mutex before it ends the servers.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child start(std::vector<std::string> arguments, const std::string& root) {
    int out[2];
    // Close-on-exec keeps these pipe ends out of the programs started later; the copy dup2 puts on
    // descriptor 1 lacks the flag, so it survives execv.
    if (::pipe2(out, O_CLOEXEC) != 0)
        std::exit(1);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        ::setenv("OSTREL_PLATFORM_ROOT", root.c_str(), 1);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        // execv needs a null end marker and does no PATH search, so the first argument must be a
        // path. If it fails, the child exits with 127 and the parent's firstLine sees the pipe
        // end.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    child.out = out[0];
    return child;
}

// The first line of a child's output, or "" when none came within the bound.
std::string firstLine(const Child& child, int milliseconds) {
    std::string line;
    char byte;
    pollfd ready{child.out, POLLIN, 0};
    // The bound applies to each byte, not to the whole line. A timeout or end of file midway
    // returns what was read so far.
    while (::poll(&ready, 1, milliseconds) == 1 && ::read(child.out, &byte, 1) == 1 && byte != '\n')
        line += byte;
    return line;
}

// Waits without a bound for the child to go, so its files are no longer in use when this returns.
void end(const Child& child) {
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.out);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    // mkdtemp writes the chosen name into the array, which is why it can't be a literal.
    const std::filesystem::path parent = ::mkdtemp(pattern);
    const std::string root = (parent / "machine").string();

    const Child service = start({OSTREL_PLATFORM_SERVICE_PATH, "--root", root}, root);
    if (firstLine(service, 10'000).find("ready") == std::string::npos) {
        std::fprintf(stderr, "AudioPlayerMissesBench: the platform service did not start\n");
        return 1;
    }
    const auto folder = std::filesystem::path(root) / "Library/Audio/Plug-Ins/HAL";
    std::filesystem::create_directories(folder);
    std::filesystem::copy(OSTREL_AUDIO_BUNDLE_PATH, folder / "OstrelAudio.driver",
                          std::filesystem::copy_options::recursive);
    const Child audio = start({OSTREL_AUDIO_SERVER_PATH, "--root", root}, root);
    if (firstLine(audio, 10'000).find("ready") == std::string::npos) {
        std::fprintf(stderr, "AudioPlayerMissesBench: the audio server did not start\n");
        return 1;
    }

    ServiceStatus status;
    std::string error;
    auto monitor = ServiceConnection::open(MachineRoot{root}, status, error);
    std::mutex mutex;
    std::condition_variable changed;
    // Filled by the event handler and read by main, under the mutex.
    std::vector<nlohmann::json> ended;
    monitor->setEventHandler([&](Message event) {
        if (event.name != protocol::audio::endedIO.name)
            return;
        std::lock_guard lock(mutex);
        ended.push_back(event.body);
        changed.notify_all();
    });
    // Subscribed before the player starts, so that its end can't go unheard.
    monitor->request(protocol::common::subscribe, {{"topics", {"audio"}}});

    // At 48 kHz, for example, 60 s is 60 * 48000 / 512 = 5625 cycles; a fraction is dropped.
    const auto cycles = static_cast<long long>(seconds * ostrel::programMicrophone.format.sampleRate / 512);
    const Child player = start({OSTREL_MACHINE_AUDIO_PROGRAM, "play", std::to_string(cycles)}, root);
    const std::string played = firstLine(player, int(seconds * 1000) + 30'000);
    ::waitpid(player.pid, nullptr, 0);
    std::optional<nlohmann::json> report;
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a report that came before this wait began.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return !ended.empty(); });
        if (!ended.empty())
            report = ended.front();
    }
    end(audio);
    end(service);
    std::filesystem::remove_all(parent);
    // Checked only after the cleanup, so a run without a report leaves no servers or folder behind
    // either.
    if (!report) {
        std::fprintf(stderr, "AudioPlayerMissesBench: no report of the player's I/O (%s)\n", played.c_str());
        return 1;
    }
    std::printf("player for %.0f s at %.0f kHz, 512-frame cycles: missed %6llu cycles  (goal 0)\n", seconds,
                ostrel::programMicrophone.format.sampleRate / 1000,
                static_cast<unsigned long long>(report->value("missed", 0ull)));
    std::printf("baseline: cycles served to it in the same run:  %6llu\n",
                static_cast<unsigned long long>(report->value("cycles", 0ull)));
    return 0;
}
