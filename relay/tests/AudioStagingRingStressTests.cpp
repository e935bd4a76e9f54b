// The ring with a real producer thread and a real consumer thread. Every
// frame carries its own position in all 8 bytes, so a torn, stale or
// reordered frame shows up as a wrong number; ThreadSanitizer checks the
// orderings that make the slots safe to share.
#include "AudioStagingRing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::relay {
namespace {

constexpr std::uint64_t totalFrames = 1 << 20;

TEST(AudioStagingRingStress, ConsumerSeesEveryFrameWholeInOrderWithGapsOnlyFromSkips) {
    auto ring = std::make_unique<AudioStagingRing>();
    std::atomic<bool> failed{false};

    std::thread producer([&] {
        std::mt19937 random(7);
        std::uniform_int_distribution<std::size_t> sizes(1, 4'096);
        std::vector<AudioFrame> block(4'096);
        std::uint64_t next = 0;
        while (next < totalFrames && !failed.load(std::memory_order_relaxed)) {
            const std::size_t count = std::min<std::uint64_t>(sizes(random), totalFrames - next);
            for (std::size_t k = 0; k < count; ++k)
                block[k] = std::bit_cast<AudioFrame>(next + k + 1);
            if (ring->push(block.data(), count))
                next += count;
            else
                std::this_thread::yield();
        }
    });

    std::uint64_t lastSeen = 0; // position + 1 of the newest frame seen; 0: none yet
    std::uint64_t delivered = 0;
    std::uint64_t skipped = 0;
    std::vector<AudioFrame> destination(512);
    while (lastSeen < totalFrames) {
        ring->pull(destination.data(), destination.size());
        std::uint64_t gap = 0;
        std::size_t k = 0;
        for (; k < destination.size(); ++k) {
            const auto bits = std::bit_cast<std::uint64_t>(destination[k]);
            if (bits == 0)
                break;
            // The first frame of a pull may jump ahead (a skip); the rest follow one by one.
            const bool inOrder = k == 0 ? bits > lastSeen : bits == lastSeen + 1;
            if (!inOrder || bits > totalFrames) {
                failed.store(true, std::memory_order_relaxed);
                producer.join();
                FAIL() << "frame " << k << " of a pull holds " << bits << " after " << lastSeen;
            }
            if (k == 0)
                gap = bits - lastSeen - 1;
            lastSeen = bits;
            ++delivered;
        }
        for (; k < destination.size(); ++k) {
            if (std::bit_cast<std::uint64_t>(destination[k]) != 0) {
                failed.store(true, std::memory_order_relaxed);
                producer.join();
                FAIL() << "a frame after the silence began, at " << k;
            }
        }
        // A skip happens only above a backlog of 4,096 and keeps 2,048 frames,
        // so it jumps more than 2,048 frames and the pull that made it is full.
        if (gap != 0 && (gap <= 2'048 || k != destination.size())) {
            failed.store(true, std::memory_order_relaxed);
            producer.join();
            FAIL() << "a gap of " << gap << " frames before frame " << lastSeen << " in a pull of " << k;
        }
        skipped += gap;
        if (k == 0)
            std::this_thread::yield();
    }
    producer.join();

    RecordProperty("skipped", std::to_string(skipped));
    EXPECT_EQ(delivered + skipped, totalFrames);
    EXPECT_EQ(ring->positions().readIndex, totalFrames);
    EXPECT_EQ(ring->positions().writeIndex, totalFrames);
}

} // namespace
} // namespace ostrel::relay
