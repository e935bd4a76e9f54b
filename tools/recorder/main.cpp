// OstrelRecorder: records "Ostrel Microphone" (or another input device, by
// name) as a recording application would, writes the recording to a WAV
// file as it goes and prints one JSON line when recording starts and one
// with the summary at the end. SIGTERM or SIGINT ends the recording early;
// what was recorded is kept, and a recorder killed outright leaves a file
// that is whole up to its last write.
//
// Usage: OstrelRecorder --seconds S --output file.wav [--device NAME] [--markers-log FILE]
//                       [--beeps-log FILE] [--progress]
#include "MicrophoneInput.hpp"
#include "RecordingWriter.hpp"

#include <Ostrel/Shared.hpp>
#include <ProgramOptions.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <sys/signalfd.h>
#include <unistd.h>

using namespace ostrel::tools;
using nlohmann::json;

namespace {

void printLine(const json& line) {
    std::cout << line.dump() << std::endl;
}

// One line per marker as it is heard, so that a long run's delays can be
// looked at over time and not only as the summary's medians.
RecordingSummary::MarkerReport markersLogTo(std::ofstream& log, const std::string& file) {
    return [&log, file](const MarkerHeard& heard) {
        log << json{{"position", heard.marker.position},
                    {"hostTime", heard.marker.hostTime},
                    {"index", heard.index},
                    {"inputSampleTime", heard.inputSampleTime},
                    {"delayNanoseconds", heard.delayNanoseconds}}
                   .dump()
            << '\n';
        if (!log.flush())
            throw std::runtime_error("cannot write " + file);
    };
}

// One line per sync beep found in the samples, for picture-to-sound from
// content beside the markers' figure.
RecordingSummary::BeepReport beepsLogTo(std::ofstream& log, const std::string& file) {
    return [&log, file](const BeepHeard& heard) {
        log << json{{"index", heard.index},
                    {"inputSampleTime", heard.inputSampleTime},
                    {"arrival", heard.arrival}}
                   .dump()
            << '\n';
        if (!log.flush())
            throw std::runtime_error("cannot write " + file);
    };
}

struct Options {
    std::string device = ostrel::programMicrophone.name;
    double seconds = 0;
    std::string output;
    std::string markersLog;
    std::string beepsLog;
    bool progress = false;
};

int record(const Options& options) {
    // Blocked before CoreAudio starts its threads, so only the signalfd takes them.
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &endings, nullptr);
    const int interrupt = ::signalfd(-1, &endings, SFD_CLOEXEC);

    MicrophoneInput input(options.device, options.seconds);
    std::ofstream markersLog;
    RecordingSummary::MarkerReport markers;
    if (!options.markersLog.empty()) {
        markersLog.open(options.markersLog);
        if (!markersLog)
            throw std::runtime_error("cannot write " + options.markersLog);
        markers = markersLogTo(markersLog, options.markersLog);
    }
    std::ofstream beepsLog;
    RecordingSummary::BeepReport beeps;
    if (!options.beepsLog.empty()) {
        beepsLog.open(options.beepsLog);
        if (!beepsLog)
            throw std::runtime_error("cannot write " + options.beepsLog);
        beeps = beepsLogTo(beepsLog, options.beepsLog);
    }
    RecordingWriter::ProgressReport progress;
    if (options.progress)
        progress = [&input](std::uint64_t written, double firstSampleTime) {
            printLine({{"state", "recording"},
                       {"framesWritten", written},
                       {"framesReceived", input.framesRecorded()},
                       {"framesDropped", input.framesDropped()},
                       {"firstInputSampleTime", firstSampleTime}});
        };
    // Opened before the input starts, so that an unwritable file is said at once.
    RecordingWriter writer(input.blocks(), options.output, input.sampleRate(), std::move(markers),
                           std::move(progress), static_cast<std::uint64_t>(input.sampleRate()),
                           std::move(beeps));
    input.start();
    printLine({{"state", "recording"},
               {"device", options.device},
               {"sampleRate", input.sampleRate()},
               {"channels", input.channels()},
               {"frames", input.frames()}});
    writer.start();
    // A device that stops delivering must not keep the recorder forever.
    const auto bound = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000) + 20'000);
    // How often it looks whether the device is still there: a device that
    // goes away delivers nothing, so only looking tells.
    constexpr std::chrono::milliseconds look{250};
    bool complete = false;
    bool attached = true;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const auto waited = input.wait(std::min(left, look), interrupt);
        if (waited != MicrophoneInput::Waited::timedOut) {
            complete = waited == MicrophoneInput::Waited::complete;
            break;
        }
        if (attached && input.gone()) {
            attached = false;
            printLine({{"state", "waiting"}, {"device", options.device}, {"reason", "the device went away"}});
        } else if (!attached && input.reattach()) {
            attached = true;
            printLine({{"state", "recording"},
                       {"device", options.device},
                       {"reattached", input.reattachments()},
                       {"framesReceived", input.framesRecorded()}});
        }
    }
    input.stop();
    ::close(interrupt);

    writer.finish(input.framesRecorded(), input.firstSampleTime());
    json line = writer.summary().json(input.cyclesMissed());
    line["state"] = complete ? "finished" : "ended early";
    line["output"] = options.output;
    line["firstInputSampleTime"] = input.firstSampleTime();
    line["framesDropped"] = input.framesDropped();
    line["reattached"] = input.reattachments();
    line["framesWhileGone"] = input.framesWhileGone();
    printLine(line);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ostrel::program::ProgramOptions program(
        "OstrelRecorder", "Records an audio input device into a WAV file and reports what it heard.",
        "OSTREL_PLATFORM_ROOT=/tmp/ostrel-machine-1 OstrelRecorder --seconds 5 --output take.wav");
    CLI::App& app = program.app();
    Options options;
    app.add_option("--seconds", options.seconds, "How long to record")
        ->required()
        ->check(ostrel::program::between(0.001, 3600));
    app.add_option("--output", options.output, "The WAV file to write")->required();
    app.add_option("--device", options.device, "The input device's name")->capture_default_str();
    app.add_option("--markers-log", options.markersLog, "A file for one JSON line per marker heard");
    app.add_option("--beeps-log", options.beepsLog,
                   "A file for one JSON line per sync beep found in the samples");
    app.add_flag("--progress", options.progress,
                 "A line after each second of audio written: frames written, received and dropped");
    if (const auto exitStatus = program.parse(argc, argv))
        return *exitStatus;
    if (const auto missing = ostrel::program::serviceMissingAtSetting()) {
        std::cerr << "OstrelRecorder: " << *missing << '\n';
        return 1;
    }
    try {
        return record(options);
    } catch (const std::exception& error) {
        std::cerr << "OstrelRecorder: " << error.what() << '\n';
        return 1;
    }
}
