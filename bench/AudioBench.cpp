// Prints each figure next to its baseline from the same run, and the ratio.
#include "Loopback.hpp"

#include <OstrelAudioServer/PlugIn.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ostrel::audio::Loopback;

// Times the loopback's write and read on their own and a whole I/O cycle through the plug-in
// bundle, against memcpy loops that move the same number of bytes. One iteration stands for one
// cycle of cycleFrames frames in all of the benchmarks. Reporter picks up the times as the library
// reports them, keyed by function name, and main looks them up by the same names after the run to
// print the ratios.
constexpr UInt32 cycleFrames = 512;
// Eight bytes a frame: one 64-bit word in the loopback benchmarks, two Float32 samples in the
// driver ones. 512 frames make 4,096 bytes, which the buffers below are sized to hold.
constexpr UInt32 cycleBytes = cycleFrames * 8;

void LoopbackWrite(benchmark::State& state) {
    auto loopback = std::make_unique<Loopback>();
    std::vector<std::uint64_t> frames(cycleFrames, 0x3F0000003F000000ull);
    double position = 0;
    for (auto _ : state) {
        loopback->OnWriteMixedOutput(nullptr, 0, position, frames.data(), cycleBytes);
        position += cycleFrames;
        // Makes the compiler treat memory as read here, so the stores of the iteration cannot be
        // dropped as dead.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * cycleFrames);
}

void LoopbackRead(benchmark::State& state) {
    auto loopback = std::make_unique<Loopback>();
    std::vector<std::uint64_t> frames(cycleFrames, 0x3F0000003F000000ull);
    // Fills positions 0 up to the capacity before timing starts, so the timed reads ask for
    // positions already written.
    for (double position = 0; position < Loopback::capacity; position += cycleFrames)
        loopback->OnWriteMixedOutput(nullptr, 0, position, frames.data(), cycleBytes);
    std::vector<std::uint64_t> buffer(cycleFrames);
    // Positions that are all in the ring: every frame takes the full
    // stamp-frame-stamp path.
    double position = Loopback::readDelay;
    for (auto _ : state) {
        loopback->OnReadClientInput(nullptr, nullptr, 0, position, buffer.data(), cycleBytes);
        benchmark::DoNotOptimize(buffer.data());
        position += cycleFrames;
        // Keeps positions from readDelay up to the capacity, the range prepared above, however
        // many iterations the library picks.
        if (position >= Loopback::capacity)
            position = Loopback::readDelay;
    }
    state.SetItemsProcessed(state.iterations() * cycleFrames);
}

void MemcpyCycle(benchmark::State& state) {
    std::vector<std::uint64_t> from(cycleFrames, 1), to(cycleFrames);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), cycleBytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * cycleFrames);
}

// Host time is not needed by a cycle; the driver only needs a host to exist.
struct Driver {
    // Must stay the first member: ref and device are initialised from it in declaration order, and
    // it is destroyed only after the destructor body has used ref.
    ostrel::platform::audioserver::PlugIn plugIn{OSTREL_AUDIO_BUNDLE};
    AudioServerPlugInDriverRef ref = plugIn.driver();
    AudioObjectID device = plugIn.deviceIDs().at(0);
    AudioObjectID input = 0, output = 0;
    Driver() {
        // The at(0) calls throw when a stream is absent, and that happens before the client is
        // added, so there is nothing to undo although the destructor will not run.
        input = plugIn
                    .getArray<AudioObjectID>(device,
                                             {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, 0})
                    .at(0);
        output = plugIn
                     .getArray<AudioObjectID>(
                         device, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0})
                     .at(0);
        AudioServerPlugInClientInfo client{1, 1, true, nullptr};
        (*ref)->AddDeviceClient(ref, device, &client);
        (*ref)->StartIO(ref, device, 1);
    }
    ~Driver() {
        // Undoes the constructor in reverse, I/O before client, with the same client ID 1.
        AudioServerPlugInClientInfo client{1, 1, true, nullptr};
        (*ref)->StopIO(ref, device, 1);
        (*ref)->RemoveDeviceClient(ref, device, &client);
    }
};

// Runs one operation as the begin, do, end sequence, with the same cycle info for the three calls
// and no secondary buffer.
void step(Driver& d, UInt32 operation, AudioObjectID stream, UInt32 client,
          const AudioServerPlugInIOCycleInfo& info, void* buffer) {
    (*d.ref)->BeginIOOperation(d.ref, d.device, client, operation, cycleFrames, &info);
    (*d.ref)->DoIOOperation(d.ref, d.device, stream, client, operation, cycleFrames, &info, buffer, nullptr);
    (*d.ref)->EndIOOperation(d.ref, d.device, client, operation, cycleFrames, &info);
}

// One recording client and the mix: what the server does per cycle.
void DriverCycle(benchmark::State& state) {
    Driver d;
    std::vector<Float32> input(2 * cycleFrames), mix(2 * cycleFrames, 0.25f);
    AudioServerPlugInIOCycleInfo info{};
    info.mNominalIOBufferFrameSize = cycleFrames;
    for (auto _ : state) {
        // Sample time follows from the counter: cycle 3 has its input at 1,536 and its output two
        // cycles ahead, at 2,560. The counter is 64 bits wide, so the product does not wrap in a
        // long run.
        info.mInputTime.mSampleTime = static_cast<Float64>(info.mIOCycleCounter * cycleFrames);
        info.mOutputTime.mSampleTime = info.mInputTime.mSampleTime + 2 * cycleFrames;
        (*d.ref)->BeginIOOperation(d.ref, d.device, 0, kAudioServerPlugInIOOperationCycle, cycleFrames,
                                   &info);
        step(d, kAudioServerPlugInIOOperationReadInput, d.input, 1, info, input.data());
        step(d, kAudioServerPlugInIOOperationProcessInput, d.input, 1, info, input.data());
        // Both mix steps get the same buffer, so WriteMix receives whatever ProcessMix left in it.
        // Client 0 is passed here because the mix belongs to no single client.
        step(d, kAudioServerPlugInIOOperationProcessMix, d.output, 0, info, mix.data());
        step(d, kAudioServerPlugInIOOperationWriteMix, d.output, 0, info, mix.data());
        (*d.ref)->EndIOOperation(d.ref, d.device, 0, kAudioServerPlugInIOOperationCycle, cycleFrames, &info);
        benchmark::DoNotOptimize(input.data());
        ++info.mIOCycleCounter;
    }
    state.SetItemsProcessed(state.iterations() * cycleFrames);
}

// The bytes a cycle moves: the input read out and the mix written in.
void MemcpyDriverCycle(benchmark::State& state) {
    std::vector<Float32> ring(2 * cycleFrames, 0.25f), input(2 * cycleFrames), mix(2 * cycleFrames, 0.25f);
    for (auto _ : state) {
        // Two copies of 4,096 bytes, so 8,192 bytes an iteration.
        std::memcpy(input.data(), ring.data(), cycleBytes);
        std::memcpy(ring.data(), mix.data(), cycleBytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * cycleFrames);
}

// The registered name is the function's name, and main looks results up by it as a string: after a
// rename without a matching change there, the row silently disappears.
BENCHMARK(LoopbackWrite);
BENCHMARK(LoopbackRead);
BENCHMARK(MemcpyCycle);
BENCHMARK(DriverCycle);
BENCHMARK(MemcpyDriverCycle);

// Keeps each benchmark's CPU time per iteration (the median when repeated)
// for the side-by-side table; CPU time, because the machines are shared.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With repetitions the single runs arrive first and overwrite one another, then the
            // median replaces them. Other aggregates, such as the mean, must be skipped or they
            // would take its place.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            // The time is in the run's own unit, nanoseconds by default; registering a benchmark
            // with another unit would put the table's figures out of scale.
            nanoseconds[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> nanoseconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.nanoseconds;
    // Divides the time of an iteration by its frames: 1,024 ns over 512 frames prints as 2.000
    // ns/frame. The ratio needs no division, as both sides cover the same frames.
    auto row = [&](const char* what, const char* name, const char* baseline, double frames) {
        // A benchmark filter can leave either side out. Checking first also keeps operator[] from
        // inserting a zero and dividing by it.
        if (!t.count(name) || !t.count(baseline))
            return;
        std::printf("%-44s %9.3f ns/frame   baseline %9.3f ns/frame   ratio %6.2f\n", what, t[name] / frames,
                    t[baseline] / frames, t[name] / t[baseline]);
    };
    std::printf("\n");
    row("Loopback write vs memcpy of the same bytes", "LoopbackWrite", "MemcpyCycle", cycleFrames);
    row("Loopback read vs memcpy of the same bytes", "LoopbackRead", "MemcpyCycle", cycleFrames);
    // This row stays in time per whole cycle, and its label spells out 512, so it has to change
    // along with cycleFrames.
    if (t.count("DriverCycle") && t.count("MemcpyDriverCycle")) {
        std::printf("%-44s %9.1f ns/cycle   baseline %9.1f ns/cycle   ratio %6.2f\n",
                    "512-frame I/O cycle through the driver", t["DriverCycle"], t["MemcpyDriverCycle"],
                    t["DriverCycle"] / t["MemcpyDriverCycle"]);
    }
    benchmark::Shutdown();
    return 0;
}
