// Writes a stream of media packets to standard output, as the host
// application would: per video frame one video packet of moving colour bars
// and, unless --no-audio, one audio packet with 1/30 s of a 440 Hz tone.
//
//   MediaPacketGenerator [--frames N] [--no-audio] [--pace]
//
// --pace writes at 30 frames per second of real time; without it the
// packets go out as fast as the reader takes them. A handful of frames are
// drawn up front and cycled, so the generator costs little more than its
// writes (the benchmarks rely on that).
#include "MediaPacket.hpp"

#include <Ostrel/Shared.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace ostrel;
using namespace ostrel::relay;

constexpr std::size_t drawnFrames = 8;
constexpr std::uint32_t audioFramesPerVideoFrame = 48'000 / 30;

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

int usage() {
    std::fputs("usage: MediaPacketGenerator [--frames N] [--no-audio] [--pace]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    long frames = 30;
    bool audio = true;
    bool pace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--frames" && i + 1 < argc) {
            char* end = nullptr;
            frames = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || frames < 0)
                return usage();
        } else if (argument == "--no-audio") {
            audio = false;
        } else if (argument == "--pace") {
            pace = true;
        } else {
            return usage();
        }
    }

    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::size_t i = 0; i < drawnFrames; ++i)
        pictures.push_back(drawFrame(i));
    const auto videoHeader = encodeMediaPacketHeader(PacketKind::video, videoPayloadBytes);
    const auto audioHeader = encodeMediaPacketHeader(
        PacketKind::audio, audioFramesPerVideoFrame * static_cast<std::uint32_t>(audioBytesPerFrame));
    std::vector<float> tone(audioFramesPerVideoFrame * audioChannels);
    double phase = 0;
    const double step = 2 * M_PI * 440.0 / audioSampleRate;

    const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
    auto next = std::chrono::steady_clock::now();
    for (long frame = 0; frame < frames; ++frame) {
        if (pace) {
            std::this_thread::sleep_until(next);
            next += period;
        }
        const auto& picture = pictures[static_cast<std::size_t>(frame) % drawnFrames];
        if (!writeAll(videoHeader.data(), videoHeader.size()) || !writeAll(picture.data(), picture.size()))
            return 1;
        if (!audio)
            continue;
        for (std::size_t i = 0; i < audioFramesPerVideoFrame; ++i) {
            const float sample = static_cast<float>(0.25 * std::sin(phase));
            tone[2 * i] = sample;
            tone[2 * i + 1] = sample;
            phase = std::fmod(phase + step, 2 * M_PI);
        }
        if (!writeAll(audioHeader.data(), audioHeader.size()) ||
            !writeAll(tone.data(), tone.size() * sizeof(float)))
            return 1;
    }
    return 0;
}
