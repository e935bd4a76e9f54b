// The per-frame work of the stamped test path, each beside a memcpy of one
// program frame measured in the same run: the generator's stamp
// (every frame), the viewer's stamp read, frame hash (plain and padded rows)
// and black test (a black frame, the whole frame scanned). Medians of many
// rounds in microseconds, and the ratio to the memcpy.
#include <FrameHash.hpp>
#include <FrameStamp.hpp>
#include <Ostrel/Shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace ostrel;
using namespace ostrel::tools;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 400;

// Keeps the compiler from dropping work whose result is unused.
volatile std::uint64_t sink = 0;

template <class Work> double medianMicroseconds(Work work) {
    std::vector<double> times;
    times.reserve(rounds);
    for (int round = 0; round < rounds; ++round) {
        const auto begin = Clock::now();
        work(round);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    std::vector<std::uint8_t> frame(programVideoFormat.frameBytes());
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 31);
    std::vector<std::uint8_t> copy(programVideoFormat.frameBytes());
    const std::size_t paddedBytesPerRow = programVideoFormat.bytesPerRow() + 64;
    std::vector<std::uint8_t> padded(paddedBytesPerRow * programVideoFormat.height, 7);
    std::vector<std::uint8_t> black(programVideoFormat.frameBytes(), 0);
    const FrameView plainView{frame.data(), programVideoFormat.width, programVideoFormat.height,
                              programVideoFormat.bytesPerRow()};
    const FrameView paddedView{padded.data(), programVideoFormat.width, programVideoFormat.height,
                               paddedBytesPerRow};
    const FrameView blackView{black.data(), programVideoFormat.width, programVideoFormat.height,
                              programVideoFormat.bytesPerRow()};

    const double memcpyTime = medianMicroseconds([&](int) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        sink = sink + copy[static_cast<std::size_t>(sink % copy.size())];
    });
    const struct {
        const char* name;
        double microseconds;
    } figures[] = {
        {"stamp (generator, per frame)", medianMicroseconds([&](int round) {
             encodeFrameStamp({static_cast<std::uint64_t>(round), hostTimeNow()}, frame.data());
         })},
        {"stamp read (viewer)",
         medianMicroseconds([&](int) { sink = sink + decodeFrameStamp(plainView)->sequence; })},
        {"frame hash, plain rows", medianMicroseconds([&](int) { sink = sink + frameHash(plainView); })},
        {"frame hash, padded rows", medianMicroseconds([&](int) { sink = sink + frameHash(paddedView); })},
        {"black test of a black frame",
         medianMicroseconds([&](int) { sink = sink + isBlackFrame(blackView); })},
    };
    std::printf("baseline: memcpy of one frame (%zu bytes): %.1f us\n", programVideoFormat.frameBytes(),
                memcpyTime);
    for (const auto& figure : figures)
        std::printf("%-30s %9.2f us   %.3f x memcpy\n", figure.name, figure.microseconds,
                    figure.microseconds / memcpyTime);
    return 0;
}
