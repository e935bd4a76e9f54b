// Loads audio server plug-ins like the audio server does and prints what they
// publish as one JSON document. With --loopback-seconds it also runs, in real
// time, one client that plays frames encoding their own sample position into
// each device with an input and an output stream and one that records from
// it, and reports how many recorded frames carry exactly the position played
// the input stream's latency earlier.
//
// Usage: OstrelAudioServer [--loopback-seconds N] <bundle.driver | plug-in folder>...

#include <OstrelAudioServer/AudioServer.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

using namespace ostrel::platform::audioserver;
using nlohmann::json;

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Positions up to 2^24 are exact as floats in [0, 1).
constexpr double positionScale = 16'777'216.0;

// Builds one device's entry of the printed document. Unlike the loopback figures, these values are
// read without running any IO.
json describe(Device& device) {
    PlugIn& plugIn = device.plugIn();
    json streams = json::array();
    for (AudioObjectID stream :
         plugIn.getArray<AudioObjectID>(device.objectID(), global(kAudioDevicePropertyStreams))) {
        // Channel count and sample rate both come from this one format read.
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

// Plays and records at the same time for the given number of seconds and counts how the recorded
// frames compare. The caller must pass a device that has both an input and an output stream. Each
// recorded frame ends up in exactly one of matched, silent or wrong.
json runLoopback(Device& device, double seconds) {
    PlugIn& plugIn = device.plugIn();
    // The latency is in frames, and the signed type keeps the subtraction below valid when the
    // wanted position is negative.
    const auto delay = static_cast<std::int64_t>(plugIn.get<UInt32>(
        device.inputStream(), {kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal, 0}));
    std::uint64_t checked = 0, matched = 0, silent = 0;
    const UInt32 player = device.addClient(
        {.processID = 1, .bundleID = "player", .plays = true, .ioProc = [](const IOCycle& cycle) {
             for (UInt32 k = 0; k < cycle.frames; ++k) {
                 // Each frame carries its own position: sample time 48000 and k = 5 give 48005 /
                 // 16777216. The division is by a power of two, so it loses nothing within the
                 // exact range.
                 const auto value = static_cast<float>((cycle.outputSampleTime + k) / positionScale);
                 for (UInt32 c = 0; c < cycle.outputChannels; ++c)
                     cycle.output[k * cycle.outputChannels + c] = value;
             }
         }});
    // This callback updates the local counters by reference, so the client has to be stopped and
    // removed before the function returns.
    const UInt32 recorder = device.addClient(
        {.processID = 2, .bundleID = "recorder", .records = true, .ioProc = [&](const IOCycle& cycle) {
             for (UInt32 k = 0; k < cycle.frames; ++k) {
                 // With input time 48000, k = 5 and a latency of 64 frames, the frame should hold
                 // position 47941.
                 const double wanted = cycle.inputSampleTime + k - static_cast<double>(delay);
                 // Only the first channel is compared, since the player writes the same value to
                 // every channel.
                 const float got = cycle.input[k * cycle.inputChannels];
                 ++checked;
                 // Silence is counted apart from wrong data, for example frames recorded before
                 // the played signal arrives. Position 0 is itself encoded as 0.0 and so lands
                 // here as well.
                 if (got == 0.0f)
                     ++silent;
                 else if (got == static_cast<float>(wanted / positionScale))
                     ++matched;
             }
         }});
    // The player starts first and stops last, so the recorder has a signal to read for its whole
    // run.
    device.startIO(player);
    device.startIO(recorder);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    device.stopIO(recorder);
    device.stopIO(player);
    device.removeClient(recorder);
    device.removeClient(player);
    // The counters are read after both clients are gone. Wrong frames are what remains: 1000
    // checked, 900 matched and 64 silent leave 36.
    return {{"cycles", device.cyclesRun()}, {"delayFrames", delay},
            {"framesChecked", checked},     {"framesMatched", matched},
            {"framesSilent", silent},       {"framesWrong", checked - matched - silent},
            {"ioErrors", device.ioErrors()}};
}

} // namespace

int main(int argc, char** argv) {
    double loopbackSeconds = 0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Given as the last argument, the option has no value and falls through to the usage
        // message.
        if (argument == "--loopback-seconds" && i + 1 < argc) {
            loopbackSeconds = std::atof(argv[++i]);
        } else if (!argument.empty() && argument[0] != '-') {
            paths.push_back(argument);
        } else {
            std::cerr
                << "usage: OstrelAudioServer [--loopback-seconds N] <bundle.driver | plug-in folder>...\n";
            return 2;
        }
    }
    // Written as a negated comparison so that NaN, which atof accepts, is refused too. Text that
    // is no number becomes 0, which means no loopback.
    if (paths.empty() || !(loopbackSeconds >= 0) || loopbackSeconds > 3600) {
        std::cerr << "usage: OstrelAudioServer [--loopback-seconds N] <bundle.driver | plug-in folder>...\n";
        return 2;
    }
    try {
        AudioServer server;
        for (const auto& path : paths) {
            // The extension alone decides: a path ending in .driver is one bundle, anything else
            // is a folder of plug-ins.
            if (std::filesystem::path(path).extension() == ".driver")
                server.loadPlugIn(path);
            else
                server.loadPlugIns(path);
        }
        json document = {{"devices", json::array()}};
        for (Device* device : server.devices()) {
            json entry = describe(*device);
            // Devices run one after another, so the total time grows with their number: three such
            // devices at 10 seconds take about 30.
            if (loopbackSeconds > 0 && device->inputStream() != kAudioObjectUnknown &&
                device->outputStream() != kAudioObjectUnknown)
                entry["loopback"] = runLoopback(*device, loopbackSeconds);
            document["devices"].push_back(entry);
        }
        // The document is printed only once every device is done, so a failure leaves standard
        // output empty.
        std::cout << document.dump(2) << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "OstrelAudioServer: " << error.what() << '\n';
        return 1;
    }
}
