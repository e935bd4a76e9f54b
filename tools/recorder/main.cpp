// OstrelRecorder: records "Ostrel Microphone" (or another input device, by
// name) as a recording application would, writes the recording as a WAV
// file and prints one JSON line when recording starts and one with the
// summary at the end. SIGTERM or SIGINT ends the recording early; what was
// recorded is kept.
//
// Usage: OstrelRecorder --seconds S --output file.wav [--device NAME] [--markers-log FILE]
#include "MicrophoneInput.hpp"
#include "RecordingSummary.hpp"
#include "WavFile.hpp"

#include <Ostrel/Shared.hpp>
#include <ProgramOptions.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <sys/signalfd.h>
#include <unistd.h>

using namespace ostrel::tools;
using nlohmann::json;

namespace {

void printLine(const json& line) {
    std::cout << line.dump() << std::endl;
}

// One line per marker heard, so that a long run's delays can be looked at
// over time and not only as the summary's medians.
void writeMarkersLog(const std::string& file, const RecordingSummary& summary) {
    std::ofstream log(file);
    for (const MarkerHeard& heard : summary.markers)
        log << json{{"position", heard.marker.position},
                    {"hostTime", heard.marker.hostTime},
                    {"index", heard.index},
                    {"inputSampleTime", heard.inputSampleTime},
                    {"delayNanoseconds", heard.delayNanoseconds}}
                   .dump()
            << '\n';
    if (!log.flush())
        throw std::runtime_error("cannot write " + file);
}

int record(const std::string& device, double seconds, const std::string& output,
           const std::string& markersLog) {
    // Blocked before CoreAudio starts its threads, so only the signalfd takes them.
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &endings, nullptr);
    const int interrupt = ::signalfd(-1, &endings, SFD_CLOEXEC);

    MicrophoneInput input(device, seconds);
    input.start();
    printLine({{"state", "recording"},
               {"device", device},
               {"sampleRate", input.sampleRate()},
               {"channels", input.channels()},
               {"frames", input.frames()}});
    // A device that stops delivering must not keep the recorder forever.
    const auto bound = std::chrono::milliseconds(static_cast<long long>(seconds * 1000) + 20'000);
    const bool complete = input.wait(bound, interrupt);
    input.stop();
    ::close(interrupt);

    std::vector<float> samples = input.samples();
    samples.resize(input.framesRecorded() * input.channels());
    RecordingSummary summary = summarize(samples, input.channels(), input.firstSampleTime(),
                                         [&](std::uint64_t index) { return input.arrivalOf(index); });
    summary.cyclesMissed = input.cyclesMissed();
    writeWav(output, samples, input.channels(), input.sampleRate());
    if (!markersLog.empty())
        writeMarkersLog(markersLog, summary);
    json line = summary.json(input.sampleRate());
    line["state"] = complete ? "finished" : "ended early";
    line["output"] = output;
    line["firstInputSampleTime"] = input.firstSampleTime();
    printLine(line);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ostrel::program::ProgramOptions program(
        "OstrelRecorder", "Records an audio input device into a WAV file and reports what it heard.",
        "OSTREL_PLATFORM_ROOT=/tmp/ostrel-machine-1 OstrelRecorder --seconds 5 --output take.wav");
    CLI::App& app = program.app();
    double seconds = 0;
    std::string output;
    std::string device = ostrel::programMicrophone.name;
    std::string markersLog;
    app.add_option("--seconds", seconds, "How long to record")
        ->required()
        ->check(ostrel::program::between(0.001, 3600));
    app.add_option("--output", output, "The WAV file to write")->required();
    app.add_option("--device", device, "The input device's name")->capture_default_str();
    app.add_option("--markers-log", markersLog, "A file for one JSON line per marker heard");
    if (const auto exitStatus = program.parse(argc, argv))
        return *exitStatus;
    if (const auto missing = ostrel::program::serviceMissingAtSetting()) {
        std::cerr << "OstrelRecorder: " << *missing << '\n';
        return 1;
    }
    try {
        return record(device, seconds, output, markersLog);
    } catch (const std::exception& error) {
        std::cerr << "OstrelRecorder: " << error.what() << '\n';
        return 1;
    }
}
