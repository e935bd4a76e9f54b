#include "AudioStagingRing.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace ostrel::relay {
namespace {

// Frame number n carries n + 1 in its 8 bytes, so silence (all zero) never
// looks like a frame.
AudioFrame frameNumber(std::uint64_t n) {
    return std::bit_cast<AudioFrame>(n + 1);
}
std::uint64_t bitsOf(const AudioFrame& frame) {
    return std::bit_cast<std::uint64_t>(frame);
}

// Pushes frames numbered from `next` on, in blocks the ring admits.
class Producer {
public:
    explicit Producer(AudioStagingRing& ring) : ring(ring) {}
    bool push(std::size_t count) {
        std::vector<AudioFrame> frames(count);
        for (auto& frame : frames)
            frame = frameNumber(next++);
        const bool admitted = ring.push(frames.data(), count);
        if (!admitted)
            next -= count;
        return admitted;
    }
    void pushAll(std::size_t count) {
        while (count > 0) {
            const std::size_t block = std::min<std::size_t>(count, 4'096);
            ASSERT_TRUE(push(block));
            count -= block;
        }
    }

private:
    AudioStagingRing& ring;
    std::uint64_t next = 0;
};

std::vector<AudioFrame> pull(AudioStagingRing& ring, std::size_t count) {
    std::vector<AudioFrame> destination(count, frameNumber(999'999)); // overwritten in full
    ring.pull(destination.data(), count);
    return destination;
}

// Checks that `frames` holds frames first, first + 1, ... for `delivered` frames, then silence.
void expectRun(const std::vector<AudioFrame>& frames, std::uint64_t first, std::size_t delivered) {
    ASSERT_LE(delivered, frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const std::uint64_t expected = k < delivered ? first + k + 1 : 0;
        if (bitsOf(frames[k]) != expected) {
            ADD_FAILURE() << "frame " << k << " holds " << bitsOf(frames[k]) << ", expected " << expected;
            return;
        }
    }
}

TEST(AudioStagingRing, PullTakesTheOldestFramesSkipsAheadOnlyBeyondTheLargestBacklogAndFillsSilence) {
    struct Case {
        const char* name;
        std::size_t pushed;       // frames pushed into a new ring
        std::size_t pulledBefore; // then pulled (without skip: at most 4,096 waiting)
        std::size_t pullCount;    // the pull under test
        std::uint64_t firstFrame; // first frame it delivers
        std::size_t delivered;    // frames it delivers before silence
        std::uint64_t readIndexAfter;
    };
    const Case cases[] = {
        {"empty ring: silence, read index unchanged", 0, 0, 512, 0, 0, 0},
        {"100 frames: those, then silence", 100, 0, 512, 0, 100, 100},
        {"exactly the pull", 512, 0, 512, 0, 512, 512},
        {"backlog of exactly 4,096: no skip", 4'096, 0, 512, 0, 512, 512},
        {"backlog of 4,097: skip to 2,048 before the write index", 4'097, 0, 512, 2'049, 512, 2'561},
        {"full ring: skip", 16'384, 0, 512, 14'336, 512, 14'848},
        {"skip, then fewer frames than asked", 5'000, 0, 4'096, 2'952, 2'048, 5'000},
        {"the backlog counts from the read index", 5'000, 1'000, 512, 1'000, 512, 1'512},
        {"pull of zero frames", 100, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = std::make_unique<AudioStagingRing>();
        Producer producer(*ring);
        // Pulls before the backlog exceeds 4,096, so they never skip.
        std::size_t pushed = 0;
        std::size_t pulled = 0;
        while (pulled < c.pulledBefore) {
            const std::size_t block = std::min<std::size_t>(c.pulledBefore - pulled, 4'096);
            producer.pushAll(block);
            pull(*ring, block);
            pushed += block;
            pulled += block;
        }
        producer.pushAll(c.pushed - pushed);
        const auto before = ring->positions();

        const auto frames = pull(*ring, c.pullCount);

        expectRun(frames, c.firstFrame, c.delivered);
        EXPECT_EQ(ring->positions().readIndex, c.readIndexAfter);
        EXPECT_EQ(ring->positions().writeIndex, before.writeIndex);
    }
}

TEST(AudioStagingRing, PushAdmitsWholePacketsUpToAFullRingAndRefusesTheRestWithoutChange) {
    auto ring = std::make_unique<AudioStagingRing>();
    Producer producer(*ring);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(producer.push(4'096)) << "push " << i;
    EXPECT_EQ(ring->positions().writeIndex, 16'384u);

    EXPECT_FALSE(producer.push(1));
    EXPECT_EQ(ring->positions().writeIndex, 16'384u);
    EXPECT_EQ(ring->positions().readIndex, 0u);

    // Room appears only as the consumer moves on; a skip-ahead makes room too.
    pull(*ring, 512);
    EXPECT_EQ(ring->positions().readIndex, 16'384u - 2'048 + 512);
    EXPECT_TRUE(producer.push(14'848));
    EXPECT_FALSE(producer.push(1));
}

TEST(AudioStagingRing, PushRefusesMoreThanTheRingCanEverHold) {
    auto ring = std::make_unique<AudioStagingRing>();
    std::vector<AudioFrame> frames(16'385, frameNumber(7));
    EXPECT_FALSE(ring->push(frames.data(), frames.size()));
    EXPECT_EQ(ring->positions().writeIndex, 0u);
    EXPECT_TRUE(ring->push(frames.data(), 16'384));
}

TEST(AudioStagingRing, FramesCrossTheEndOfTheSlotsInOrder) {
    auto ring = std::make_unique<AudioStagingRing>();
    Producer producer(*ring);
    // Bring both indexes to 16,380 without a skip.
    for (std::size_t moved = 0; moved < 16'380;) {
        const std::size_t block = std::min<std::size_t>(16'380 - moved, 4'096);
        producer.pushAll(block);
        pull(*ring, block);
        moved += block;
    }
    ASSERT_EQ(ring->positions().readIndex, 16'380u);

    // Frames 16,380 to 16,389: slots 16,380 to 16,383, then 0 to 5.
    producer.pushAll(10);
    expectRun(pull(*ring, 2), 16'380, 2);
    expectRun(pull(*ring, 4), 16'382, 4); // 16,383 in the last slot, 16,384 in slot 0
    expectRun(pull(*ring, 8), 16'386, 4);
    EXPECT_EQ(ring->positions().readIndex, 16'390u);

    // A push that itself wraps: frames 16,390 up to 32,773 fill every slot once.
    producer.pushAll(16'384);
    expectRun(pull(*ring, 16'384), 16'390u + 16'384 - 2'048, 2'048); // skips to the newest 2,048
    EXPECT_EQ(ring->positions().readIndex, 16'390u + 16'384);
}

// Random pushes and pulls against a deque that follows the same rules frame by frame.
TEST(AudioStagingRing, MatchesAStraightforwardModelUnderRandomOperations) {
    auto ring = std::make_unique<AudioStagingRing>();
    Producer producer(*ring);
    std::deque<std::uint64_t> waiting;
    std::uint64_t nextFrame = 0;
    std::uint64_t modelRead = 0;
    std::mt19937_64 random(20'240'611);
    std::uniform_int_distribution<std::size_t> sizes(0, 5'000);

    for (int step = 0; step < 20'000; ++step) {
        const std::size_t count = sizes(random);
        if (random() % 2 == 0) {
            const bool fits = count <= 16'384 && waiting.size() + count <= 16'384;
            ASSERT_EQ(producer.push(count), fits) << "step " << step;
            for (std::size_t i = 0; fits && i < count; ++i)
                waiting.push_back(nextFrame++);
        } else {
            if (waiting.size() > 4'096) {
                modelRead += waiting.size() - 2'048;
                waiting.erase(waiting.begin(), waiting.end() - 2'048);
            }
            const auto frames = pull(*ring, count);
            for (std::size_t k = 0; k < count; ++k) {
                const std::uint64_t expected = waiting.empty() ? 0 : waiting.front() + 1;
                if (!waiting.empty()) {
                    waiting.pop_front();
                    ++modelRead;
                }
                ASSERT_EQ(bitsOf(frames[k]), expected) << "step " << step << ", frame " << k;
            }
        }
        ASSERT_EQ(ring->positions().writeIndex, nextFrame) << "step " << step;
        ASSERT_EQ(ring->positions().readIndex, modelRead) << "step " << step;
    }
}

} // namespace
} // namespace ostrel::relay
