// One writer and several readers on one Loopback with real threads (run under
// ThreadSanitizer). Every frame encodes its own position, so a torn, stale or
// mixed read shows as a frame that is neither silence nor the wanted one.
#include "Loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using ostrel::audio::Loopback;

// Distinct and nonzero for every position >= 0, both halves depending on it.
std::uint64_t frameOf(std::int64_t position) {
    const auto p = static_cast<std::uint64_t>(position) + 1;
    return (p * 0x9E3779B97F4A7C15ull) | 1;
}

TEST(LoopbackStress, ReadersGetTheWantedFrameOrSilenceWhileTheWriterRuns) {
    constexpr std::uint32_t cycleFrames = 512;
    constexpr int cycles = 3000; // about 32 s of audio, wrapping the ring many times
    constexpr int readers = 3;

    auto loopback = std::make_unique<Loopback>();
    // Release/acquire: a reader that sees a position also sees that the
    // writer started the cycle of it (it only picks read times from it).
    std::atomic<std::int64_t> written{0};
    std::atomic<bool> done{false};

    struct Tally {
        std::uint64_t exact = 0, silent = 0, wrong = 0;
    };
    std::vector<Tally> tallies(readers);

    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            std::vector<std::uint64_t> buffer(cycleFrames);
            Tally& tally = tallies[static_cast<std::size_t>(r)];
            std::uint64_t round = 0;
            while (!done.load(std::memory_order_acquire)) {
                const std::int64_t head = written.load(std::memory_order_acquire);
                // Reader 0 reads what was just written, reader 1 the slots the
                // writer is rewriting right now (one ring behind), reader 2 a
                // mix including positions ahead of the writer.
                std::int64_t wantedFirst = head - static_cast<std::int64_t>(cycleFrames);
                if (r == 1)
                    wantedFirst = head - Loopback::capacity + static_cast<std::int64_t>(round % 1024);
                if (r == 2)
                    wantedFirst = head - 2048 + static_cast<std::int64_t>(round % 4096);
                ++round;
                loopback->OnReadClientInput(nullptr, nullptr, 0,
                                            static_cast<double>(wantedFirst + Loopback::readDelay),
                                            buffer.data(), cycleFrames * 8);
                for (std::uint32_t k = 0; k < cycleFrames; ++k) {
                    const std::int64_t wanted = wantedFirst + k;
                    if (buffer[k] == 0)
                        ++tally.silent;
                    else if (wanted >= 0 && buffer[k] == frameOf(wanted))
                        ++tally.exact;
                    else
                        ++tally.wrong;
                }
            }
        });
    }

    std::vector<std::uint64_t> cycle(cycleFrames);
    for (int c = 0; c < cycles; ++c) {
        const std::int64_t first = static_cast<std::int64_t>(c) * cycleFrames;
        for (std::uint32_t k = 0; k < cycleFrames; ++k)
            cycle[k] = frameOf(first + k);
        loopback->OnWriteMixedOutput(nullptr, 0, static_cast<double>(first), cycle.data(), cycleFrames * 8);
        written.store(first + cycleFrames, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    for (auto& thread : threads)
        thread.join();

    for (int r = 0; r < readers; ++r) {
        SCOPED_TRACE("reader " + std::to_string(r));
        const Tally& tally = tallies[static_cast<std::size_t>(r)];
        EXPECT_EQ(tally.wrong, 0u);
        EXPECT_GT(tally.exact, 0u) << "the reader never overlapped the writer's data";
    }
}

} // namespace
