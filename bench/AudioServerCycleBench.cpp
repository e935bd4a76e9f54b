// One I/O cycle of the audio server with one player and two recorders,
// each a client of another process as the machine runs them (a RemoteClient
// over shared memory with its eventfd), driven by the platform's virtual
// clock so that every cycle runs on this thread. Printed beside memcpy of
// the bytes the cycle moves for its clients, and as a share of the cycle's
// period (goal: at most 0.5 %). The player's publication of its output is
// done in the loop too, so the figure is a little above the server's alone.
#include <Ostrel/Shared.hpp>
#include <OstrelAudioServer/AudioServer.hpp>
#include <OstrelAudioServer/RemoteClient.hpp>

#include <OstrelPlatform/AudioExchange.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using namespace ostrel::platform;
using namespace ostrel::platform::audioserver;

namespace {

constexpr std::uint32_t frames = 512;
constexpr double periodNanoseconds = frames * 1e9 / ostrel::programMicrophone.format.sampleRate;

struct Client {
    int memory = -1;
    int wake = -1;
    AudioExchange* exchange = nullptr;
    std::unique_ptr<RemoteClient> attached;

    Client(Device& device, bool plays) {
        memory = ::memfd_create("bench", MFD_CLOEXEC);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (::ftruncate(memory, sizeof(AudioExchange)) != 0)
            throw std::runtime_error("ftruncate");
        exchange = new (::mmap(nullptr, sizeof(AudioExchange), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0))
            AudioExchange;
        exchange->layout = AudioExchange::magic;
        exchange->frames = frames;
        exchange->inputChannels = plays ? 0 : 2;
        exchange->outputChannels = plays ? 2 : 0;
        attached = std::make_unique<RemoteClient>(
            device, ::dup(memory), ::dup(wake),
            RemoteClientOptions{.processID = 1, .plays = plays, .records = !plays});
    }
    ~Client() {
        attached.reset();
        ::munmap(exchange, sizeof(AudioExchange));
        ::close(memory);
        ::close(wake);
    }
};

template <class Step> double nanosecondsPer(std::uint64_t count, Step step) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < count; ++i)
        step(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           double(count);
}

} // namespace

int main() {
    testing::useVirtualClock();
    AudioServer server;
    server.loadPlugIn(OSTREL_AUDIO_BUNDLE_PATH);
    Device* device = server.findDevice(ostrel::programMicrophone.deviceUID);
    if (device == nullptr) {
        std::fprintf(stderr, "AudioServerCycleBench: no Ostrel microphone in %s\n", OSTREL_AUDIO_BUNDLE_PATH);
        return 1;
    }
    Client player(*device, true), first(*device, false), second(*device, false);
    std::vector<float> output(frames * 2, 0.25f);
    std::uint64_t advanced = 0, published = 0;
    auto cycle = [&](std::uint64_t) {
        // The player publishes every cycle asked since it last did, as a
        // client's I/O thread does; the recorders mark theirs read.
        const std::uint64_t asked = player.exchange->outputCycle.load(std::memory_order_acquire);
        for (std::uint64_t c = AudioExchange::firstToRender(published, asked); c <= asked; ++c)
            player.exchange->publishOutput(c, output.data(), output.size());
        published = std::max(published, asked);
        for (Client* recorder : {&first, &second})
            recorder->exchange->consumedInputCycle.store(
                recorder->exchange->inputCycle.load(std::memory_order_acquire), std::memory_order_release);
        // One period on; rounding up keeps one cycle per step.
        const auto due = static_cast<std::uint64_t>((double(advanced) + 1) * periodNanoseconds) -
                         static_cast<std::uint64_t>(double(advanced) * periodNanoseconds);
        ++advanced;
        testing::advanceClock(due);
    };
    constexpr std::uint64_t warmUp = 1000, cycles = 20000;
    nanosecondsPer(warmUp, cycle);
    const std::uint64_t before = device->cyclesRun();
    const double measured = nanosecondsPer(cycles, cycle);
    const double perCycle = measured * double(cycles) / double(device->cyclesRun() - before);

    // The bytes the cycle moves for its clients: the player's output into
    // the mix and the input to each recorder.
    const std::size_t bytes = 3 * frames * 2 * sizeof(float);
    std::vector<char> from(bytes, 1), to(bytes);
    const double copy = nanosecondsPer(cycles * 10, [&](std::uint64_t i) {
        from[i % bytes] = char(i);
        std::memcpy(to.data(), from.data(), bytes);
        asm volatile("" : : "r"(to.data()) : "memory");
    });

    std::printf("audio server cycle, 512 frames, 1 player + 2 recorders: %9.0f ns  (missed %llu)\n", perCycle,
                static_cast<unsigned long long>(player.exchange->missedCycles.load()));
    std::printf("baseline memcpy of the same %zu bytes:                   %9.0f ns  (%.1fx)\n", bytes, copy,
                perCycle / copy);
    std::printf("share of the %.2f ms cycle:                               %9.3f %%  (goal at most 0.5 %%)\n",
                periodNanoseconds / 1e6, 100.0 * perCycle / periodNanoseconds);
    return 0;
}
