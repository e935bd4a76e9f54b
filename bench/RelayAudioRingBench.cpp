// AudioStagingRing push + pull of 512-frame blocks next to memcpy of the same
// bytes: the block copied into a ring-sized array and out again, at the same
// rotating offsets, which is the least any staging through memory costs; and,
// stricter, a single memcpy of the block.
#include "AudioStagingRing.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ostrel::relay::AudioFrame;
using ostrel::relay::AudioStagingRing;

constexpr std::size_t blockFrames = 512;
constexpr std::size_t blockBytes = blockFrames * sizeof(AudioFrame);

// Every frame gets its own value and the two channels opposite signs: frame 3 is {3, -3}.
std::vector<AudioFrame> sourceBlock() {
    std::vector<AudioFrame> block(blockFrames);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = AudioFrame{static_cast<float>(i), -static_cast<float>(i)};
    return block;
}

void RingPushPull(benchmark::State& state) {
    // Built once, outside the timed loop, so successive iterations go on from where the last left
    // the ring. Each one pulls as many frames as it pushed, so the fill level does not grow with
    // the iteration count.
    auto ring = std::make_unique<AudioStagingRing>();
    const auto source = sourceBlock();
    std::vector<AudioFrame> destination(blockFrames);
    for (auto _ : state) {
        ring->push(source.data(), blockFrames);
        ring->pull(destination.data(), blockFrames);
        // Nothing reads the destination, so this and the clobber make the compiler treat its
        // contents as used; otherwise it could drop the copy.
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    // Counts the block once per iteration although it is copied in and out, as all three
    // benchmarks do, so their throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockBytes));
}

void MemcpyInAndOut(benchmark::State& state) {
    auto staging = std::make_unique<AudioFrame[]>(AudioStagingRing::capacity);
    const auto source = sourceBlock();
    std::vector<AudioFrame> destination(blockFrames);
    std::size_t slot = 0;
    for (auto _ : state) {
        std::memcpy(&staging[slot], source.data(), blockBytes);
        // Forces the first copy to really reach the staging array; without it the compiler could
        // copy source straight to destination.
        benchmark::ClobberMemory();
        std::memcpy(destination.data(), &staging[slot], blockBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
        // A copy is not split at the array's end, so the capacity must be a multiple of
        // blockFrames: with 4096, slot would run 0, 512, up to 3584, then 0 again.
        slot = (slot + blockFrames) % AudioStagingRing::capacity;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockBytes));
}

void MemcpyOnce(benchmark::State& state) {
    const auto source = sourceBlock();
    std::vector<AudioFrame> destination(blockFrames);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), blockBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockBytes));
}

// The repetitions produce the median aggregate that MedianReporter looks for. The function names
// are also the keys main looks up, so rename them together.
BENCHMARK(RingPushPull)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(MemcpyInAndOut)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(MemcpyOnce)->Repetitions(9)->ReportAggregatesOnly(true);

// Prints the usual table and keeps each median for the ratio.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // function_name is the bare name, without the repetitions suffix of the printed one,
            // so it matches main's keys.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // CPU nanoseconds per block: on a shared machine wall time mostly measures the neighbours.
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark left out by a command line filter has no entry; operator[] then yields 0.
    const double ring = reporter.medians["RingPushPull"];
    const double copy = reporter.medians["MemcpyInAndOut"];
    const double once = reporter.medians["MemcpyOnce"];
    // Skips the summary unless all three medians exist, which also keeps the ratios from dividing
    // by zero.
    if (ring > 0 && copy > 0 && once > 0) {
        std::printf("\nAudioStagingRing push + pull of %zu frames: %6.1f ns CPU (median)\n", blockFrames,
                    ring);
        std::printf("memcpy of the %zu bytes in and out:        %6.1f ns   ratio %.2fx (goal: within 2x)\n",
                    blockBytes, copy, ring / copy);
        std::printf("one memcpy of the %zu bytes:               %6.1f ns   ratio %.2fx\n", blockBytes, once,
                    ring / once);
    }
    benchmark::Shutdown();
    return 0;
}
