/*
 * Drives the loopback ring directly through its write, read and start callbacks, with no audio
 * server, and checks which frame each position returns. Frames are tagged with their position and
 * write, so a stale or shifted frame cannot pass for the right one. One table test runs fixed
 * scenarios on a new ring each, another checks reads too short for a frame, and a random test
 * compares the ring with a simple slot map. The rule behind them: a read at time T serves
 * positions from T - 1024, and whatever this run has not stored there is zero.
 */
#include "Loopback.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

using ostrel::audio::Loopback;

// A frame that names its position and the write it came from; never zero.
std::uint64_t frameOf(std::int64_t position, std::uint64_t write) {
    // The tag fills the top 16 bits and the position the low 48. Adding 2^40 keeps small negative
    // positions from borrowing into the tag: position -1 with tag 1 gives 0x000100FFFFFFFFFF. Tags
    // must stay below 65,536 to remain distinct.
    return (write << 48) ^ static_cast<std::uint64_t>(position + (std::int64_t{1} << 40));
}

void write(Loopback& loopback, double sampleTime, std::uint32_t byteCount, std::uint64_t tag) {
    // The cast drops the fraction toward zero, so -0.5 becomes 0 and -1.5 becomes -1; the frames
    // are named by the same rule the ring is expected to follow.
    const auto first = static_cast<std::int64_t>(sampleTime);
    // The extra frame backs a trailing partial one: 1,030 bytes need 129 frames, though only 128
    // are whole. It also gives a write of 0 bytes a real buffer.
    std::vector<std::uint64_t> frames(byteCount / 8 + 1);
    for (std::size_t k = 0; k < frames.size(); ++k)
        frames[k] = frameOf(first + static_cast<std::int64_t>(k), tag);
    loopback.OnWriteMixedOutput(nullptr, 0, sampleTime, frames.data(), byteCount);
}

constexpr unsigned char untouched = 0xEE;

std::vector<unsigned char> read(Loopback& loopback, double sampleTime, std::uint32_t byteCount) {
    // Sixteen guard bytes follow the requested length, so callers can detect a write past the end.
    std::vector<unsigned char> bytes(byteCount + 16, untouched);
    loopback.OnReadClientInput(nullptr, nullptr, 0, sampleTime, bytes.data(), byteCount);
    return bytes;
}

std::uint64_t frameAt(const std::vector<unsigned char>& bytes, std::size_t k) {
    std::uint64_t value;
    // Copying avoids reading a 64-bit value through a byte pointer, which would break the aliasing
    // rules.
    std::memcpy(&value, bytes.data() + k * 8, 8);
    return value;
}

struct Write {
    double sampleTime;
    std::uint32_t byteCount;
    std::uint64_t tag;
};

struct Case {
    const char* name;
    std::vector<Write> beforeStart; // written, then OnStartIO
    std::vector<Write> writes;
    double readTime;
    std::uint32_t readBytes;
    // What the frame of `position` should read as (0 for silence).
    std::function<std::uint64_t(std::int64_t position)> expected;
};

std::uint64_t silence(std::int64_t) {
    return 0;
}

TEST(Loopback, ReadsEachPositionExactlyOrAsSilence) {
    // The wrap cases rely on positions 32,768 apart sharing a slot: 100 and 32,868 do, so the
    // second write displaces the first.
    const Case cases[] = {
        {"fresh ring is silent", {}, {}, 3072, 4096, silence},
        {"start clears an earlier run", {{2048, 4096, 1}}, {}, 3072, 4096, silence},
        {"a read 1,024 frames later gets exactly the frames written",
         {},
         {{2048, 4096, 1}},
         3072,
         4096,
         [](std::int64_t p) { return frameOf(p, 1); }},
        {"reads below 1,024 start with silence for negative positions",
         {},
         {{0, 8 * 1000, 1}},
         1000,
         4096,
         [](std::int64_t p) { return p < 0 ? 0 : frameOf(p, 1); }},
        {"positions not written in this run are silent",
         {},
         {{0, 8 * 100, 1}},
         1000,
         4096,
         [](std::int64_t p) { return p >= 0 && p < 100 ? frameOf(p, 1) : 0; }},
        {"a read time of 1,500.9 reads as 1,500",
         {},
         {{476, 4096, 1}},
         1500.9,
         4096,
         [](std::int64_t p) { return frameOf(p, 1); }},
        {"a write at -0.5 lands at position 0",
         {},
         {{-0.5, 32, 1}},
         1024,
         32,
         [](std::int64_t p) { return p < 4 ? frameOf(p, 1) : 0; }},
        {"a write at -1.5 starts at position -1",
         {},
         {{-1.5, 32, 1}},
         1024,
         32,
         [](std::int64_t p) { return p < 3 ? frameOf(p, 1) : 0; }},
        {"frames written at negative positions are never served",
         {},
         {{-100, 8 * 50, 1}},
         924,
         8 * 50,
         silence},
        {"after a wrap the older position of the slot is silent",
         {},
         {{100, 32, 1}, {100 + 32768, 32, 2}},
         100 + 1024,
         32,
         silence},
        {"after a wrap the newer position of the slot is served",
         {},
         {{100, 32, 1}, {100 + 32768, 32, 2}},
         100 + 32768 + 1024,
         32,
         [](std::int64_t p) { return frameOf(p, 2); }},
        {"a position not yet written is silent, not the older frame in its slot",
         {},
         {{100, 32, 1}},
         100 + 32768 + 1024,
         32,
         silence},
        {"rewriting a position serves the second frame",
         {},
         {{2048, 4096, 1}, {2048, 4096, 2}},
         3072,
         4096,
         [](std::int64_t p) { return frameOf(p, 2); }},
        {"a write of 0 bytes stores nothing", {}, {{2048, 0, 1}}, 3072, 8, silence},
        {"a write of 7 bytes stores nothing", {}, {{2048, 7, 1}}, 3072, 8, silence},
        {"a write of 1,030 bytes stores 128 frames",
         {},
         {{2048, 1030, 1}},
         3072,
         8 * 130,
         [](std::int64_t p) { return p < 2048 + 128 ? frameOf(p, 1) : 0; }},
        {"a read of 1,030 bytes fills 128 frames",
         {},
         {{2048, 4096, 1}},
         3072,
         1030,
         [](std::int64_t p) { return frameOf(p, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loopback = std::make_unique<Loopback>();
        for (const auto& w : c.beforeStart)
            write(*loopback, w.sampleTime, w.byteCount, w.tag);
        // Only cases with earlier writes call OnStartIO; the others test a ring straight from its
        // constructor.
        if (!c.beforeStart.empty()) {
            ASSERT_EQ(loopback->OnStartIO(), 0);
        }
        for (const auto& w : c.writes)
            write(*loopback, w.sampleTime, w.byteCount, w.tag);

        const auto bytes = read(*loopback, c.readTime, c.readBytes);
        const std::size_t frames = c.readBytes / 8;
        // The delay is written out as 1024 here, so a changed ring constant fails the table. A
        // read at 1000 starts at position -24, giving 24 silent frames before position 0.
        const auto first = static_cast<std::int64_t>(c.readTime) - 1024;
        for (std::size_t k = 0; k < frames; ++k) {
            ASSERT_EQ(frameAt(bytes, k), c.expected(first + static_cast<std::int64_t>(k))) << "frame " << k;
        }
        // For a read of 1,030 bytes this covers bytes 1024 to 1029 as well as the guard, so a
        // partial frame must not be zeroed either.
        for (std::size_t i = frames * 8; i < bytes.size(); ++i) {
            ASSERT_EQ(bytes[i], untouched) << "byte " << i << " past the last whole frame was written";
        }
        // Reading does not change the ring: a second reader gets the same.
        EXPECT_EQ(read(*loopback, c.readTime, c.readBytes), bytes);
    }
}

TEST(Loopback, ShortReadsLeaveTheBufferUntouched) {
    auto loopback = std::make_unique<Loopback>();
    write(*loopback, 0, 4096, 1);
    // Position 0 holds a frame here, so neither a partial copy nor zero fill could go unnoticed
    // against the 0xEE pattern.
    for (std::uint32_t byteCount : {0u, 7u}) {
        SCOPED_TRACE(byteCount);
        const auto bytes = read(*loopback, 1024, byteCount);
        EXPECT_EQ(bytes, std::vector<unsigned char>(byteCount + 16, untouched));
    }
}

// Random writes, reads and starts against a model that keeps, per slot, the
// last position written there and its frame.
TEST(Loopback, MatchesASlotModelUnderRandomOperations) {
    auto loopback = std::make_unique<Loopback>();
    std::map<std::int64_t, std::pair<std::int64_t, std::uint64_t>> model; // slot -> (position, frame)
    // The fixed seed lets a failing step be repeated with the same build.
    std::mt19937_64 random(20240611);
    std::uint64_t tag = 1;
    for (int step = 0; step < 5000; ++step) {
        const int action = static_cast<int>(random() % 100);
        // Times run from -2,000 to just under 98,000 in quarter frames, about three ring lengths,
        // so slots get reused by different positions.
        const double time = static_cast<double>(static_cast<std::int64_t>(random() % 100'000) - 2'000) +
                            static_cast<double>(random() % 4) / 4.0;
        const auto bytes = static_cast<std::uint32_t>(random() % 2'100);
        if (action < 2) {
            loopback->OnStartIO();
            model.clear();
        } else if (action < 50) {
            ++tag;
            write(*loopback, time, bytes, tag);
            const auto first = static_cast<std::int64_t>(time);
            // Masking also maps negative positions to slots: -1 lands in the last one and
            // displaces what was there, although it is never served itself.
            for (std::int64_t k = 0; k < bytes / 8; ++k)
                model[(first + k) & Loopback::mask] = {first + k, frameOf(first + k, tag)};
        } else {
            const auto got = read(*loopback, time, bytes);
            const auto first = static_cast<std::int64_t>(time) - Loopback::readDelay;
            for (std::int64_t k = 0; k < bytes / 8; ++k) {
                const std::int64_t wanted = first + k;
                std::uint64_t expected = 0;
                auto slot = model.find(wanted & Loopback::mask);
                // The stored position must equal the wanted one; a match of slot alone would
                // return a frame from another lap.
                if (wanted >= 0 && slot != model.end() && slot->second.first == wanted)
                    expected = slot->second.second;
                ASSERT_EQ(frameAt(got, static_cast<std::size_t>(k)), expected)
                    << "step " << step << " position " << wanted;
            }
        }
    }
}

TEST(Loopback, OccupiesItsFixedRingOnly) {
    EXPECT_EQ(Loopback::capacity * sizeof(ostrel::audio::LoopbackSlot), 512u * 1024u);
    // Leaves under 64 bytes beside the slots, so a second buffer inside the object would fail.
    EXPECT_LT(sizeof(Loopback), 512u * 1024u + 64u);
}

} // namespace
