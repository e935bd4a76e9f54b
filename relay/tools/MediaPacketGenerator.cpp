// Writes a stream of media packets to standard output, as the host
// application would: per video frame one video packet of moving colour bars
// and, unless --no-audio, one audio packet of a 440 Hz tone lasting as long
// as the frame.
//
//   MediaPacketGenerator [--frames N | --seconds S] [--no-audio] [--pace] [--fps X]
//                        [--hashes FILE]
//
// --pace writes at 30 frames per second of real time, --fps X at X (and
// implies --pace); without them the packets go out as fast as the reader
// takes them. Pacing keeps to absolute deadlines (start + n periods), so
// late wake-ups never add up. --seconds S ends the stream after S seconds
// (of frame deadlines when paced, of real time when not) instead of after N
// frames.
//
// Every frame carries the frame stamp (see tools/FrameStamp): its sequence
// number from 1 and the host time taken right before its packet is written.
// --hashes FILE writes one JSON line per written frame, after its write:
// {"sequence", "hostTime", "hash"}, the hash being the frame's XXH3-64 as 16
// hex digits.
//
// A handful of frames are drawn up front and cycled; stamping rewrites only
// the first pixels of row 0 and hashing happens only with --hashes, so the
// generator costs little more than its writes (the benchmarks rely on that).
#include "MediaPacket.hpp"

#include <FrameHash.hpp>
#include <FrameStamp.hpp>
#include <Ostrel/Shared.hpp>

#include <CLI/CLI.hpp>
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

struct Options {
    long frames = 30;
    std::optional<double> seconds;
    bool audio = true;
    bool pace = false;
    double framesPerSecond = 30.0;
    std::string hashesPath;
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
    std::vector<std::uint8_t> frame(videoFrameBytes);
    const std::size_t shift = index * videoWidth / (drawnFrames * 8);
    for (std::size_t x = 0; x < videoWidth; ++x)
        std::memcpy(frame.data() + x * 4, bars[((x + videoWidth - shift) % videoWidth) * 8 / videoWidth], 4);
    for (std::size_t y = 1; y < videoHeight; ++y)
        std::memcpy(frame.data() + y * videoBytesPerRow, frame.data(), videoBytesPerRow);
    return frame;
}

// The tone, continuous across packets. At a frame rate that does not divide
// the sample rate the packets alternate in length so that the audio keeps
// pace with the video.
class Tone {
public:
    explicit Tone(double framesPerSecond) : framesPerSecond(framesPerSecond) {}

    // The audio packet (header and samples) that goes with video frame `frame`.
    const std::vector<std::uint8_t>& packetFor(long frame) {
        const auto end = samplesBefore(frame + 1);
        const auto count = static_cast<std::uint32_t>(end - samplesBefore(frame));
        const auto header = encodeMediaPacketHeader(PacketKind::audio, count * audioBytesPerFrame);
        packet.assign(header.begin(), header.end());
        packet.resize(header.size() + count * audioBytesPerFrame);
        auto* samples = reinterpret_cast<float*>(packet.data() + header.size());
        for (std::uint32_t i = 0; i < count; ++i) {
            const float sample = static_cast<float>(0.25 * std::sin(phase));
            std::memcpy(samples + 2 * i, &sample, sizeof(sample));
            std::memcpy(samples + 2 * i + 1, &sample, sizeof(sample));
            phase = std::fmod(phase + step, 2 * M_PI);
        }
        return packet;
    }

private:
    long long samplesBefore(long frame) const {
        return std::llround(static_cast<double>(frame) * audioSampleRate / framesPerSecond);
    }

    double framesPerSecond;
    double phase = 0;
    const double step = 2 * M_PI * 440.0 / audioSampleRate;
    std::vector<std::uint8_t> packet;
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
    CLI::App app{"Writes media packets of a stamped test pattern and a tone to standard output"};
    auto* frames =
        app.add_option("--frames", options.frames, "Frames to write")->check(CLI::NonNegativeNumber);
    app.add_option("--seconds", options.seconds, "Write for this long instead of a number of frames")
        ->check(CLI::NonNegativeNumber)
        ->excludes(frames);
    app.add_flag("!--no-audio", options.audio, "Video packets only");
    app.add_flag("--pace", options.pace, "Write at the frame rate of real time (30 unless --fps)");
    auto* rate = app.add_option("--fps", options.framesPerSecond, "Frame rate to pace at (implies --pace)")
                     ->check(CLI::PositiveNumber);
    app.add_option("--hashes", options.hashesPath, "Write a JSON line per written frame to this file");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    if (rate->count() > 0)
        options.pace = true;
    return -1;
}

class Generator {
public:
    explicit Generator(const Options& options) : options(options), tone(options.framesPerSecond) {
        for (std::size_t i = 0; i < drawnFrames; ++i)
            pictures.push_back(drawFrame(i));
    }

    int run(HashLog* hashes) {
        const auto start = Clock::now();
        const auto period = std::chrono::duration<double>(1.0 / options.framesPerSecond);
        const auto end = options.seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(*options.seconds))
                                         : Clock::time_point::max();
        for (long frame = 0; options.seconds.has_value() || frame < options.frames; ++frame) {
            const auto deadline = start + std::chrono::duration_cast<Clock::duration>(frame * period);
            if ((options.pace ? deadline : Clock::now()) >= end)
                break;
            if (options.pace)
                std::this_thread::sleep_until(deadline);
            if (!writeFrame(frame, hashes))
                return 1;
        }
        return 0;
    }

private:
    bool writeFrame(long frame, HashLog* hashes) {
        auto& picture = pictures[static_cast<std::size_t>(frame) % drawnFrames];
        const FrameStamp stamp{static_cast<std::uint64_t>(frame) + 1, hostTimeNow()};
        encodeFrameStamp(stamp, picture.data());
        if (!writeAll(videoHeader.data(), videoHeader.size()) || !writeAll(picture.data(), picture.size()))
            return false;
        if (hashes != nullptr) {
            const FrameView view{picture.data(), videoWidth, videoHeight, videoBytesPerRow};
            if (!hashes->write(stamp, frameHash(view)))
                return false;
        }
        if (!options.audio)
            return true;
        const auto& packet = tone.packetFor(frame);
        return writeAll(packet.data(), packet.size());
    }

    const Options& options;
    Tone tone;
    std::vector<std::vector<std::uint8_t>> pictures;
    const std::array<std::uint8_t, mediaPacketHeaderSize> videoHeader =
        encodeMediaPacketHeader(PacketKind::video, videoPayloadBytes);
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parse(argc, argv, options); status >= 0)
        return status;
    std::unique_ptr<HashLog> hashes;
    if (!options.hashesPath.empty()) {
        hashes = std::make_unique<HashLog>(options.hashesPath);
        if (!hashes->isOpen()) {
            std::fprintf(stderr, "MediaPacketGenerator: cannot write %s: %s\n", options.hashesPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    return Generator(options).run(hashes.get());
}
