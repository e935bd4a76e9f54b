// The shared exchange between the machine's audio server and one client:
// its cycle steps in order, and both sides on real threads at full speed, so
// that ThreadSanitizer checks the orderings and a torn or misplaced cycle
// shows in the samples (every sample of cycle c carries c).
#include <OstrelPlatform/AudioExchange.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace ostrel::platform {
namespace {

constexpr std::size_t frames = 512;
constexpr std::size_t samples = frames * 2;

std::unique_ptr<AudioExchange> made() {
    auto exchange = std::make_unique<AudioExchange>();
    exchange->layout = AudioExchange::magic;
    exchange->frames = frames;
    exchange->inputChannels = exchange->outputChannels = 2;
    return exchange;
}

std::vector<float> filled(std::uint64_t cycle) {
    return std::vector<float>(samples, static_cast<float>(cycle));
}

TEST(AudioExchange, APlayerIsAskedTwoCyclesAheadAndMissesOnlyCyclesItWasAskedFor) {
    auto exchange = made();
    std::vector<float> mix(samples, -1.0f);
    // Cycles 1 and 2: nothing was asked for them, so nothing is missed.
    EXPECT_FALSE(exchange->takeOutput(1, mix.data(), samples));
    exchange->announce(1, 1536, 77);
    EXPECT_EQ(exchange->outputCycle.load(), 3u);
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    exchange->outputTime(3, sampleTime, hostTime);
    EXPECT_EQ(sampleTime, 1536);
    EXPECT_EQ(hostTime, 77u);
    exchange->publishOutput(3, filled(3).data(), samples);
    EXPECT_FALSE(exchange->takeOutput(2, mix.data(), samples));
    exchange->announce(2, 2048, 0);
    EXPECT_EQ(exchange->missedCycles.load(), 0u);

    // Published a cycle ahead of its take, and the next one besides.
    exchange->publishOutput(4, filled(4).data(), samples);
    EXPECT_TRUE(exchange->takeOutput(3, mix.data(), samples));
    EXPECT_EQ(mix, filled(3));
    exchange->announce(3, 2560, 0);
    EXPECT_TRUE(exchange->takeOutput(4, mix.data(), samples));
    EXPECT_EQ(mix, filled(4));
    exchange->announce(4, 3072, 0);

    // Published for 5 only after cycle 5 was taken: late, so missed there,
    // and what came late is not taken in a later cycle either.
    std::fill(mix.begin(), mix.end(), -1.0f);
    EXPECT_FALSE(exchange->takeOutput(5, mix.data(), samples));
    EXPECT_EQ(mix, std::vector<float>(samples, -1.0f));
    EXPECT_EQ(exchange->missedCycles.load(), 1u);
    exchange->announce(5, 3584, 0);
    exchange->publishOutput(5, filled(5).data(), samples);
    EXPECT_FALSE(exchange->takeOutput(6, mix.data(), samples));
    EXPECT_EQ(exchange->missedCycles.load(), 2u);
}

TEST(AudioExchange, APlayerWokenLateRendersEveryCycleAnnouncedSinceOldestFirst) {
    struct Case {
        const char* name;
        std::uint64_t lastRendered, announced, first;
    };
    const Case cases[] = {
        {"the first wake-up renders the first cycle asked for", 0, 3, 3},
        {"a first wake-up a cycle late renders both", 0, 4, 3},
        {"on time: the one announced", 7, 8, 8},
        {"two cycles late: all three", 7, 10, 8},
        {"later than the slots: only what they hold", 7, 20, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioExchange::firstToRender(c.lastRendered, c.announced), c.first);
    }
}

TEST(AudioExchange, ARecorderReadsEachCycleOnceAndLosesOnlyWhatTheServerOverwrote) {
    auto exchange = made();
    std::vector<float> into(samples);
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    for (std::uint64_t c = 1; c <= 3; ++c)
        exchange->serveInput(c, filled(c).data(), samples, double(c) * 512, c);
    for (std::uint64_t c = 1; c <= 3; ++c) {
        ASSERT_TRUE(exchange->readInput(c, into.data(), samples, sampleTime, hostTime));
        EXPECT_EQ(into, filled(c));
        EXPECT_EQ(sampleTime, double(c) * 512);
        EXPECT_EQ(hostTime, c);
    }
    EXPECT_EQ(exchange->consumedInputCycle.load(), 3u);
    // Not served yet.
    EXPECT_FALSE(exchange->readInput(4, into.data(), samples, sampleTime, hostTime));

    // Twelve more cycles without reading: 4 to 7 are overwritten by 12 to 15.
    for (std::uint64_t c = 4; c <= 15; ++c)
        exchange->serveInput(c, filled(c).data(), samples, 0, 0);
    EXPECT_EQ(exchange->overrunCycles.load(), 4u);
    EXPECT_FALSE(exchange->readInput(7, into.data(), samples, sampleTime, hostTime));
    ASSERT_TRUE(exchange->readInput(8, into.data(), samples, sampleTime, hostTime));
    EXPECT_EQ(into, filled(8));
}

TEST(AudioExchange, BothSidesAtFullSpeedNeverSeeATornOrMisplacedCycle) {
    auto exchange = made();
    constexpr std::uint64_t cycles = 20'000;
    std::atomic<bool> done{false};
    std::uint64_t taken = 0, wrongOutput = 0;
    std::thread server([&] {
        std::vector<float> mix(samples);
        for (std::uint64_t c = 1; c <= cycles; ++c) {
            exchange->serveInput(c, filled(c).data(), samples, double(c), c);
            if (exchange->takeOutput(c, mix.data(), samples)) {
                ++taken;
                wrongOutput += mix != filled(c);
            }
            exchange->announce(c, double(c + 1), c);
        }
        done.store(true, std::memory_order_release);
    });
    std::uint64_t read = 0, wrongInput = 0, lastInput = 0, lastOutput = 0;
    std::vector<float> into(samples);
    while (!done.load(std::memory_order_acquire)) {
        const std::uint64_t latest = exchange->inputCycle.load(std::memory_order_acquire);
        for (std::uint64_t wanted = lastInput + 1; wanted <= latest; ++wanted) {
            double sampleTime = 0;
            std::uint64_t hostTime = 0;
            if (!exchange->readInput(wanted, into.data(), samples, sampleTime, hostTime))
                continue;
            ++read;
            wrongInput += into != filled(wanted) || sampleTime != double(wanted) || hostTime != wanted;
        }
        lastInput = latest;
        const std::uint64_t asked = exchange->outputCycle.load(std::memory_order_acquire);
        if (asked > lastOutput) {
            for (std::uint64_t c = AudioExchange::firstToRender(lastOutput, asked); c <= asked; ++c)
                exchange->publishOutput(c, filled(c).data(), samples);
            lastOutput = asked;
        }
    }
    server.join();
    EXPECT_EQ(wrongInput, 0u);
    EXPECT_EQ(wrongOutput, 0u);
    EXPECT_GT(read, 0u);
    EXPECT_GT(taken, 0u);
    // Every cycle after the first two was either taken or counted as missed.
    EXPECT_EQ(taken + exchange->missedCycles.load(), cycles - AudioExchange::outputLead);
    EXPECT_EQ(exchange->cyclesServed.load(), cycles);
}

} // namespace
} // namespace ostrel::platform
