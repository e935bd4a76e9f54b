// Loads audio server plug-ins like the audio server does. Two modes:
//
// - A machine's audio server (`--root R`, or no bundle and the
//   OSTREL_PLATFORM_ROOT setting): loads the plug-ins of R's plug-in folder,
//   publishes their devices to the machine's platform service, prints one
//   JSON line {"state":"ready",...} and serves until SIGTERM or SIGINT (or
//   until the service goes), then prints {"state":"stopped",...}.
// - A look at bundles: prints what they publish as one JSON document. With
//   --loopback-seconds it also runs, in real time, one client that plays
//   frames encoding their own sample position into each device with an input
//   and an output stream and one that records from it, and reports how many
//   recorded frames carry exactly the position played the input stream's
//   latency earlier.
//
// Usage: OstrelAudioServer --root <machine folder>
//        OstrelAudioServer [--loopback-seconds N] <bundle.driver | plug-in folder>...

#include <OstrelAudioServer/AudioServer.hpp>
#include <OstrelAudioServer/MachineAudioServer.hpp>

#include <OstrelPlatform/WorldChoice.hpp>
#include <OstrelPlatformService/ServiceConnection.hpp>
#include <ProgramOptions.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace ostrel::platform::audioserver;
using nlohmann::json;

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Positions up to 2^24 are exact as floats in [0, 1).
constexpr double positionScale = 16'777'216.0;

json describe(Device& device) {
    PlugIn& plugIn = device.plugIn();
    json streams = json::array();
    for (AudioObjectID stream :
         plugIn.getArray<AudioObjectID>(device.objectID(), global(kAudioDevicePropertyStreams))) {
        const auto format =
            plugIn.get<AudioStreamBasicDescription>(stream, global(kAudioStreamPropertyVirtualFormat));
        streams.push_back(
            {{"direction",
              plugIn.get<UInt32>(stream, global(kAudioStreamPropertyDirection)) == 1 ? "input" : "output"},
             {"startingChannel", plugIn.get<UInt32>(stream, global(kAudioStreamPropertyStartingChannel))},
             {"latency", plugIn.get<UInt32>(stream, global(kAudioStreamPropertyLatency))},
             {"channels", format.mChannelsPerFrame},
             {"sampleRate", format.mSampleRate}});
    }
    return {{"uid", device.uid()},
            {"name", plugIn.getString(device.objectID(), global(kAudioObjectPropertyName))},
            {"manufacturer", plugIn.getString(device.objectID(), global(kAudioObjectPropertyManufacturer))},
            {"nominalSampleRate", device.sampleRate()},
            {"streams", streams}};
}

json runLoopback(Device& device, double seconds) {
    PlugIn& plugIn = device.plugIn();
    const auto delay = static_cast<std::int64_t>(plugIn.get<UInt32>(
        device.inputStream(), {kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal, 0}));
    std::uint64_t checked = 0, matched = 0, silent = 0;
    const UInt32 player = device.addClient(
        {.processID = 1, .bundleID = "player", .plays = true, .ioProc = [](const IOCycle& cycle) {
             for (UInt32 k = 0; k < cycle.frames; ++k) {
                 const auto value = static_cast<float>((cycle.outputSampleTime + k) / positionScale);
                 for (UInt32 c = 0; c < cycle.outputChannels; ++c)
                     cycle.output[k * cycle.outputChannels + c] = value;
             }
         }});
    const UInt32 recorder = device.addClient(
        {.processID = 2, .bundleID = "recorder", .records = true, .ioProc = [&](const IOCycle& cycle) {
             for (UInt32 k = 0; k < cycle.frames; ++k) {
                 const double wanted = cycle.inputSampleTime + k - static_cast<double>(delay);
                 const float got = cycle.input[k * cycle.inputChannels];
                 ++checked;
                 if (got == 0.0f)
                     ++silent;
                 else if (got == static_cast<float>(wanted / positionScale))
                     ++matched;
             }
         }});
    device.startIO(player);
    device.startIO(recorder);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    device.stopIO(recorder);
    device.stopIO(player);
    device.removeClient(recorder);
    device.removeClient(player);
    return {{"cycles", device.cyclesRun()}, {"delayFrames", delay},
            {"framesChecked", checked},     {"framesMatched", matched},
            {"framesSilent", silent},       {"framesWrong", checked - matched - silent},
            {"ioErrors", device.ioErrors()}};
}

int inspect(const std::vector<std::string>& paths, double loopbackSeconds) {
    try {
        AudioServer server;
        for (const auto& path : paths) {
            if (std::filesystem::path(path).extension() == ".driver")
                server.loadPlugIn(path);
            else
                server.loadPlugIns(path);
        }
        json document = {{"devices", json::array()}};
        for (Device* device : server.devices()) {
            json entry = describe(*device);
            if (loopbackSeconds > 0 && device->inputStream() != kAudioObjectUnknown &&
                device->outputStream() != kAudioObjectUnknown)
                entry["loopback"] = runLoopback(*device, loopbackSeconds);
            document["devices"].push_back(entry);
        }
        std::cout << document.dump(2) << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "OstrelAudioServer: " << error.what() << '\n';
        return 1;
    }
}

void printLine(const json& line) {
    std::cout << line.dump() << std::endl;
}

// Waits for SIGTERM or SIGINT (blocked in every thread, taken here from a
// signalfd) or for the service connection's end; returns what ended it.
std::string waitForEnd(const sigset_t& endings, int serviceGone) {
    const int signals = ::signalfd(-1, &endings, SFD_CLOEXEC);
    pollfd ready[2] = {{signals, POLLIN, 0}, {serviceGone, POLLIN, 0}};
    while (::poll(ready, 2, -1) < 0 && errno == EINTR) {
    }
    std::string reason = "the platform service went away";
    signalfd_siginfo info{};
    if ((ready[0].revents & POLLIN) != 0 && ::read(signals, &info, sizeof info) == sizeof info)
        reason = info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT";
    ::close(signals);
    return reason;
}

int serveMachine(const std::filesystem::path& root) {
    // Blocked before any thread starts, so that every thread inherits it and
    // only the signalfd takes the signals.
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &endings, nullptr);
    // The platform's libraries in this process belong to the same machine.
    ostrel::platform::service::joinMachine({root});
    {
        ostrel::platform::service::ServiceStatus status{};
        std::string error;
        if (!ostrel::platform::service::ServiceConnection::open({root}, status, error) &&
            status == ostrel::platform::service::ServiceStatus::notRunning) {
            std::cerr << "OstrelAudioServer: " << ostrel::program::noServiceMessage(root) << '\n';
            return 1;
        }
    }
    const int serviceGone = ::eventfd(0, EFD_CLOEXEC);
    try {
        // Kept for tests that follow samples through the device (see MixLog.hpp).
        std::unique_ptr<MixLog> mixLog;
        if (const char* path = std::getenv("OSTREL_AUDIO_SERVER_MIX_LOG"); path != nullptr && *path != '\0')
            mixLog = std::make_unique<MixLog>(path);
        MachineAudioServer machine(root, {.mixLog = mixLog.get()});
        machine.start(
            [serviceGone] {
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write(serviceGone, &one, sizeof one);
            },
            [&machine](const std::string& error) {
                json line = {{"state", "republished"}, {"pid", ::getpid()}, {"devices", machine.published()}};
                if (!error.empty())
                    line["error"] = error;
                printLine(line);
            });
        printLine({{"state", "ready"},
                   {"pid", ::getpid()},
                   {"root", root.string()},
                   {"plugInFolder", machine.plugInFolder().string()},
                   {"plugIns", machine.plugInsLoaded()},
                   {"devices", machine.published()}});
        const std::string reason = waitForEnd(endings, serviceGone);
        machine.stop(reason);
        printLine({{"state", "stopped"}, {"reason", reason}});
        ::close(serviceGone);
        return reason == "SIGTERM" || reason == "SIGINT" ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "OstrelAudioServer: " << error.what() << '\n';
        ::close(serviceGone);
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    ostrel::program::ProgramOptions options(
        "OstrelAudioServer",
        "Loads audio server plug-ins: serves a machine's devices, or shows what bundles publish.",
        "OstrelAudioServer --root /tmp/ostrel-machine-1");
    CLI::App& app = options.app();
    std::string root;
    double loopbackSeconds = 0;
    std::vector<std::string> paths;
    app.add_option("--root", root,
                   "Serve the machine at this folder (default, without bundles: OSTREL_PLATFORM_ROOT)");
    app.add_option("--loopback-seconds", loopbackSeconds, "Play and record each device for N seconds")
        ->check(ostrel::program::between(0, 3600));
    app.add_option("bundles", paths, "Plug-in bundles (*.driver) or plug-in folders to show");
    if (const auto exitStatus = options.parse(argc, argv))
        return *exitStatus;

    if (!root.empty() && !paths.empty())
        return options.usageError("--root serves a machine's own plug-in folder; give no bundles");
    if (root.empty() && paths.empty()) {
        const auto setting = ostrel::platform::machineRootFolder();
        if (!setting)
            return options.usageError("give --root, plug-in bundles, or the OSTREL_PLATFORM_ROOT setting");
        root = setting->string();
    }
    if (!root.empty())
        return serveMachine(std::filesystem::absolute(root));
    return inspect(paths, loopbackSeconds);
}
