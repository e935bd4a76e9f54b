#include "InputBlockQueue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::tools {
namespace {

// Frame f of a block at `position` holds (position + f, -(position + f)),
// so a torn or stale slot shows.
std::vector<float> blockAt(std::uint64_t position, std::uint32_t frames) {
    std::vector<float> samples;
    for (std::uint32_t f = 0; f < frames; ++f) {
        samples.push_back(float(position + f));
        samples.push_back(-float(position + f));
    }
    return samples;
}

bool holds(const InputBlockQueue::Block& block, std::uint64_t position, std::uint32_t frames) {
    if (block.position != position || block.frames != frames)
        return false;
    return std::equal(block.samples, block.samples + 2 * frames, blockAt(position, frames).begin());
}

TEST(InputBlockQueue, RefusesWhenFullAndKeepsOrderAcrossTheWrap) {
    InputBlockQueue queue(2, 4, 3);
    EXPECT_FALSE(queue.front().has_value());
    std::uint64_t next = 0, expected = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Fill it: the fourth block has no slot.
        for (int i = 0; i < 3; ++i, next += 4)
            ASSERT_TRUE(queue.push(blockAt(next, 4).data(), 4, next, double(next) + 0.5, next * 10));
        EXPECT_FALSE(queue.push(blockAt(next, 4).data(), 4, next, 0, 0));
        // Take two, so that the next round wraps at another slot.
        for (int i = 0; i < 2; ++i, expected += 4) {
            const auto block = queue.front();
            ASSERT_TRUE(block.has_value());
            EXPECT_TRUE(holds(*block, expected, 4));
            EXPECT_EQ(block->sampleTime, double(expected) + 0.5);
            EXPECT_EQ(block->arrival, expected * 10);
            queue.pop();
        }
        ASSERT_TRUE(queue.push(blockAt(next, 2).data(), 2, next, 0, 0));
        next += 2;
        ASSERT_TRUE(queue.push(blockAt(next, 4).data(), 4, next, 0, 0));
        next += 4;
        while (const auto block = queue.front()) {
            EXPECT_TRUE(holds(*block, expected, block->frames));
            expected += block->frames;
            queue.pop();
        }
        EXPECT_EQ(expected, next);
    }
}

TEST(InputBlockQueue, RefusesABlockLongerThanASlot) {
    InputBlockQueue queue(2, 4, 3);
    EXPECT_FALSE(queue.push(blockAt(0, 5).data(), 5, 0, 0, 0));
    EXPECT_FALSE(queue.front().has_value());
}

// A real producer and consumer: every block taken is whole and in order,
// and every block is either taken or refused.
TEST(InputBlockQueueConcurrency, EveryBlockIsTakenWholeInOrderOrRefused) {
    constexpr std::uint64_t blocks = 200'000;
    constexpr std::uint32_t frames = 8;
    InputBlockQueue queue(2, frames, 16);
    std::uint64_t refused = 0;
    std::thread producer([&] {
        std::vector<float> samples;
        for (std::uint64_t i = 0; i < blocks; ++i) {
            samples = blockAt(i * frames, frames);
            if (!queue.push(samples.data(), frames, i * frames, 0, i))
                ++refused;
        }
        // The end mark, pushed until it fits.
        while (!queue.push(blockAt(0, 1).data(), 1, blocks * frames, 0, 0))
            std::this_thread::yield();
    });
    std::uint64_t taken = 0, last = 0, broken = 0;
    bool first = true;
    for (;;) {
        const auto block = queue.front();
        if (!block) {
            std::this_thread::yield();
            continue;
        }
        if (block->position == blocks * frames)
            break;
        broken += !holds(*block, block->position, frames) || (!first && block->position <= last);
        first = false;
        last = block->position;
        ++taken;
        queue.pop();
    }
    producer.join();
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(taken + refused, blocks);
}

} // namespace
} // namespace ostrel::tools
