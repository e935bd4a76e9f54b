// Writes a stream of media packets to standard output, as the host
// application would: video packets of moving colour bars and, unless
// --no-audio, audio packets of a tone lasting as long as the video.
//
//   MediaPacketGenerator [--frames N | --seconds S] [--no-audio] [--unstamped] [--pace] [--fps X]
//                        [--hashes FILE] [--audio-log FILE] [--audio-lead FRAMES]
//
// --pace writes at 30 frames per second of real time, --fps X at X (and
// implies --pace); without them the packets go out as fast as the reader
// takes them, one audio packet as long as the frame after each frame.
// Pacing keeps to absolute deadlines (start + n periods), so late wake-ups
// never add up; start is when the reader has taken the first frame, so a
// reader that starts late gets no burst of overdue packets. Paced audio goes
// in packets of 480 frames (10 ms) by the clock, from when the reader has
// taken the second frame, --audio-lead frames ahead of real time: a player drains it at the device's pace,
// and acknowledgements refuse only when its ring is full, so pacing by them would let the backlog grow past
// what a player keeps. --seconds S ends the stream after S seconds (of frame deadlines when paced, of real
// time when not) instead of after N frames.
//
// The tone is a function of the program position (frames from the first
// audio frame): 440 Hz, the right channel at half the left's level. Every
// 4,800 frames, from position 0, the audio marker (tools/ProgramMarks/AudioMarker)
// replaces 4 frames of it, carrying its position and the host time taken
// right before the packet holding its first frame is written. --audio-log
// FILE receives every audio frame written, in program order, as raw
// interleaved 32-bit floats (host byte order), each packet's frames after
// its write, so a test compares a recording bit for bit.
//
// Every frame carries the frame stamp (see tools/ProgramMarks/FrameStamp): its sequence
// number from 1 and the host time taken right before its packet is written.
// --unstamped leaves it out, so a reader sees pictures as a host's own
// frames are: known only by their pixels.
// --hashes FILE writes one JSON line per written frame, after its write:
// {"sequence", "hostTime", "hash"}, the hash being the frame's XXH3-64 as 16
// hex digits.
//
// A handful of frames are drawn up front and cycled; stamping rewrites only
// the first pixels of row 0 and hashing happens only with --hashes, so the
// generator costs little more than its writes (the benchmarks rely on that).
#include "MediaPacket.hpp"

#include <AudioMarker.hpp>

#include <FrameHash.hpp>
#include <FrameStamp.hpp>
#include <Ostrel/Shared.hpp>

#include <ProgramOptions.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace ostrel;
using namespace ostrel::relay;
using namespace ostrel::tools;
using Clock = std::chrono::steady_clock;

constexpr std::size_t drawnFrames = 8;
constexpr std::uint64_t pacedAudioFrames = 480;
constexpr std::uint64_t markerPeriod = 4800;
constexpr std::size_t bytesPerAudioFrame = programMicrophone.format.bytesPerFrame();

struct Options {
    long frames = 30;
    std::optional<double> seconds;
    bool audio = true;
    bool stamped = true;
    bool pace = false;
    double framesPerSecond = 30.0;
    std::string hashesPath;
    std::string audioLogPath;
    std::uint64_t audioLead = 2560;
};

bool writeAll(const void* data, std::size_t size) {
    const auto* next = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, next, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Eight vertical bars, shifted a little further to the right in every frame.
// Every row is the same, so one row is drawn and copied down.
std::vector<std::uint8_t> drawFrame(std::size_t index) {
    static constexpr std::uint8_t bars[8][4] = {
        {235, 235, 235, 255}, {16, 235, 235, 255}, {235, 235, 16, 255}, {16, 235, 16, 255},
        {235, 16, 235, 255},  {16, 16, 235, 255},  {235, 16, 16, 255},  {16, 16, 16, 255},
    }; // BGRA: white, yellow, cyan, green, magenta, red, blue, black
    constexpr VideoFormat format = programVideoFormat;
    std::vector<std::uint8_t> frame(format.frameBytes());
    const std::size_t shift = index * format.width / (drawnFrames * 8);
    for (std::size_t x = 0; x < format.width; ++x)
        std::memcpy(frame.data() + x * 4,
                    bars[((x + format.width - shift) % format.width) * 8 / format.width], 4);
    for (std::size_t y = 1; y < format.height; ++y)
        std::memcpy(frame.data() + y * format.bytesPerRow(), frame.data(), format.bytesPerRow());
    return frame;
}

// The program audio: a tone computed from each frame's program position
// (so any stretch can be computed again exactly) with the marker every
// `markerPeriod` frames.
class Tone {
public:
    // The audio packet (header and samples) of the `count` frames from the
    // next program position on; `hostTime` goes into a marker that starts in it.
    const std::vector<std::uint8_t>& packet(std::uint64_t count, std::uint64_t hostTime) {
        const auto header = encodeMediaPacketHeader(PacketKind::audio,
                                                    static_cast<std::uint32_t>(count * bytesPerAudioFrame));
        bytes.assign(header.begin(), header.end());
        bytes.resize(header.size() + count * bytesPerAudioFrame);
        float samples[2];
        for (std::uint64_t i = 0; i < count; ++i, ++position) {
            frameAt(position, hostTime, samples);
            std::memcpy(bytes.data() + header.size() + i * bytesPerAudioFrame, samples, sizeof samples);
        }
        return bytes;
    }
    std::uint64_t written() const { return position; }
    // The samples of the latest packet.
    const std::uint8_t* samples() const { return bytes.data() + mediaPacketHeaderSize; }
    std::size_t sampleBytes() const { return bytes.size() - mediaPacketHeaderSize; }

private:
    void frameAt(std::uint64_t at, std::uint64_t hostTime, float* samples) {
        const std::uint64_t inMarker = at % markerPeriod;
        if (inMarker == 0) {
            AudioMarker{static_cast<std::uint32_t>(at), hostTime}.write(marker);
        }
        if (inMarker < AudioMarker::frames) {
            samples[0] = marker[2 * inMarker];
            samples[1] = marker[2 * inMarker + 1];
            return;
        }
        // 440 cycles in 48,000 frames: the phase is exact in integers.
        const auto cycle = static_cast<std::uint64_t>(programMicrophone.format.sampleRate);
        const double phase = 2 * M_PI * static_cast<double>(at * 440 % cycle) / static_cast<double>(cycle);
        samples[0] = static_cast<float>(0.25 * std::sin(phase));
        samples[1] = static_cast<float>(0.125 * std::sin(phase));
    }

    std::uint64_t position = 0;
    float marker[2 * AudioMarker::frames] = {};
    std::vector<std::uint8_t> bytes;
};

// A binary file written as the run goes, closed with the generator.
class OutputFile {
public:
    explicit OutputFile(const std::string& path) : file(std::fopen(path.c_str(), "wb")) {}
    ~OutputFile() {
        if (file != nullptr)
            std::fclose(file);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool isOpen() const { return file != nullptr; }
    // Flushed at once, so a reader sees everything that left the generator.
    bool write(const void* data, std::size_t size) {
        return std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0;
    }

private:
    std::FILE* file;
};

// One JSON line per written frame, flushed at once so that a reader of the
// file sees every frame that left the generator.
class HashLog {
public:
    explicit HashLog(const std::string& path) : file(std::fopen(path.c_str(), "w")) {}
    ~HashLog() {
        if (file != nullptr)
            std::fclose(file);
    }
    HashLog(const HashLog&) = delete;
    HashLog& operator=(const HashLog&) = delete;

    bool isOpen() const { return file != nullptr; }
    bool write(const FrameStamp& stamp, std::uint64_t hash) {
        const nlohmann::json line = {
            {"sequence", stamp.sequence}, {"hostTime", stamp.hostTime}, {"hash", frameHashText(hash)}};
        const std::string text = line.dump() + "\n";
        return std::fputs(text.c_str(), file) >= 0 && std::fflush(file) == 0;
    }

private:
    std::FILE* file;
};

int parse(int argc, char** argv, Options& options) {
    ostrel::program::ProgramOptions program(
        "MediaPacketGenerator",
        "Writes media packets of a stamped test pattern and a tone to standard output.",
        "MediaPacketGenerator --seconds 5 --pace | OstrelRelay stream");
    CLI::App& app = program.app();
    auto* frames =
        app.add_option("--frames", options.frames, "Frames to write")->check(ostrel::program::atLeast(0));
    app.add_option("--seconds", options.seconds, "Write for this long instead of a number of frames")
        ->check(ostrel::program::between(0, 86400))
        ->excludes(frames);
    app.add_flag("!--no-audio", options.audio, "Video packets only");
    app.add_flag("!--unstamped", options.stamped, "Frames without the stamp, as a host's own pictures");
    app.add_flag("--pace", options.pace, "Write at the frame rate of real time (30 unless --fps)");
    auto* rate = app.add_option("--fps", options.framesPerSecond, "Frame rate to pace at (implies --pace)")
                     ->check(ostrel::program::moreThan(0));
    app.add_option("--hashes", options.hashesPath, "Write a JSON line per written frame to this file");
    app.add_option("--audio-log", options.audioLogPath,
                   "Write every audio frame written to this file, as raw 32-bit floats");
    app.add_option("--audio-lead", options.audioLead,
                   "Frames of audio written ahead of real time when paced (at most 3,072)")
        ->check(ostrel::program::between(0, 3072));
    if (const auto exitStatus = program.parse(argc, argv))
        return *exitStatus;
    if (rate->count() > 0)
        options.pace = true;
    return -1;
}

struct Logs {
    HashLog* hashes = nullptr;
    OutputFile* audio = nullptr;
};

class Generator {
public:
    explicit Generator(const Options& options) : options(options) {
        for (std::size_t i = 0; i < drawnFrames; ++i)
            pictures.push_back(drawFrame(i));
    }

    int run(Logs logs) { return (options.pace ? paced(logs) : unpaced(logs)) ? 0 : 1; }

private:
    using Duration = Clock::duration;

    Duration seconds(double value) const {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
    }
    Duration frameTime(long frame) const {
        return seconds(static_cast<double>(frame) / options.framesPerSecond);
    }

    // Frames and their audio as fast as the reader takes them.
    bool unpaced(Logs logs) {
        const auto end =
            options.seconds ? Clock::now() + seconds(*options.seconds) : Clock::time_point::max();
        for (long frame = 0; options.seconds.has_value() || frame < options.frames; ++frame) {
            if (Clock::now() >= end)
                break;
            if (!writeFrame(frame, logs) || (options.audio && !writeAudio(audioBefore(frame + 1), logs)))
                return false;
        }
        return true;
    }

    // Frames at their deadlines from the moment the reader took the first
    // one, and audio by the clock, `audioLead` frames ahead, from the moment
    // it took the second: a reader is done with its first frame (the one
    // that sets up its buffers, the slowest) before it reads the next, so a
    // slow start does not eat into the lead.
    bool paced(Logs logs) {
        const long frames = pacedFrames();
        if (frames == 0)
            return true;
        if (!writeFrame(0, logs))
            return false;
        const auto start = Clock::now();
        std::optional<Clock::time_point> audioStart;
        if (frames == 1)
            audioStart = start;
        const std::uint64_t audioEnd = options.audio ? audioBefore(frames) : 0;
        constexpr auto never = Clock::time_point::max();
        long frame = 1;
        for (;;) {
            const auto videoDue = frame < frames ? start + frameTime(frame) : never;
            const std::uint64_t audioNext = std::min(tone.written() + pacedAudioFrames, audioEnd);
            const auto audioDue =
                audioStart && tone.written() < audioEnd ? *audioStart + audioTime(audioNext) : never;
            if (videoDue == never && audioDue == never)
                return true;
            std::this_thread::sleep_until(std::min(videoDue, audioDue));
            const bool ok = audioDue <= videoDue ? writeAudio(audioNext, logs) : writeFrame(frame++, logs);
            if (!ok)
                return false;
            if (!audioStart && frame == 2)
                audioStart = Clock::now();
        }
    }

    // How many frames have deadlines before the end.
    long pacedFrames() const {
        if (!options.seconds)
            return options.frames;
        long frames = 0;
        while (frameTime(frames) < seconds(*options.seconds))
            ++frames;
        return frames;
    }

    // When the audio up to program position `end` is due: `audioLead`
    // frames before it plays.
    Duration audioTime(std::uint64_t end) const {
        const auto due = static_cast<double>(end) - static_cast<double>(options.audioLead);
        return due <= 0 ? Duration::zero() : seconds(due / programMicrophone.format.sampleRate);
    }

    // The program position where video frame `frame` begins. At a frame rate
    // that does not divide the sample rate the frames' audio alternates in
    // length, so the tone keeps pace with the video.
    std::uint64_t audioBefore(long frame) const {
        return static_cast<std::uint64_t>(std::llround(
            static_cast<double>(frame) * programMicrophone.format.sampleRate / options.framesPerSecond));
    }

    bool writeFrame(long frame, Logs logs) {
        auto& picture = pictures[static_cast<std::size_t>(frame) % drawnFrames];
        const FrameStamp stamp{static_cast<std::uint64_t>(frame) + 1, hostTimeNow()};
        if (options.stamped)
            encodeFrameStamp(stamp, picture.data());
        if (!writeAll(videoHeader.data(), videoHeader.size()) || !writeAll(picture.data(), picture.size()))
            return false;
        if (logs.hashes != nullptr) {
            const FrameView view{picture.data(), programVideoFormat.width, programVideoFormat.height,
                                 programVideoFormat.bytesPerRow()};
            if (!logs.hashes->write(stamp, frameHash(view)))
                return false;
        }
        return true;
    }

    // The audio from the next program position up to `end`, in packets the
    // bridge takes (at most 4,096 frames).
    bool writeAudio(std::uint64_t end, Logs logs) {
        while (tone.written() < end) {
            const std::uint64_t count = std::min<std::uint64_t>(end - tone.written(), 4096);
            const auto& packet = tone.packet(count, hostTimeNow());
            if (!writeAll(packet.data(), packet.size()))
                return false;
            if (logs.audio != nullptr && !logs.audio->write(tone.samples(), tone.sampleBytes()))
                return false;
        }
        return true;
    }

    const Options& options;
    Tone tone;
    std::vector<std::vector<std::uint8_t>> pictures;
    const std::array<std::uint8_t, mediaPacketHeaderSize> videoHeader =
        encodeMediaPacketHeader(PacketKind::video, videoPayloadBytes);
};

template <typename File> std::unique_ptr<File> openFile(const std::string& path) {
    if (path.empty())
        return nullptr;
    auto file = std::make_unique<File>(path);
    if (!file->isOpen()) {
        std::fprintf(stderr, "MediaPacketGenerator: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    return file;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parse(argc, argv, options); status >= 0)
        return status;
    const auto hashes = openFile<HashLog>(options.hashesPath);
    const auto audio = openFile<OutputFile>(options.audioLogPath);
    if ((!options.hashesPath.empty() && !hashes) || (!options.audioLogPath.empty() && !audio))
        return 1;
    return Generator(options).run({hashes.get(), audio.get()});
}
