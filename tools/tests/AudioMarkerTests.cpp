/*
 * Checks that an AudioMarker, a position and a host time written into a buffer of eight floats,
 * survives a write followed by a read. A parameterized test sends extreme and patterned values
 * through both calls. A plain test then hands read() arrays that are not markers and expects
 * nothing back.
 */
#include "AudioMarker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::tools {
namespace {

struct MarkerCase {
    const char* name;
    std::uint32_t position;
    std::uint64_t hostTime;
    friend void PrintTo(const MarkerCase& marker, std::ostream* out) { *out << marker.name; }
};

class MarkerRoundTrip : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerRoundTrip, ReadsBackWhatWasWritten) {
    float samples[8];
    AudioMarker{GetParam().position, GetParam().hostTime}.write(samples);
    const auto read = AudioMarker::read(samples);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->position, GetParam().position);
    EXPECT_EQ(read->hostTime, GetParam().hostTime);
    // A marker shares the stream with ordinary audio, so each of its samples must stay within full
    // scale, -1 to 1.
    for (float sample : samples)
        EXPECT_LE(std::fabs(sample), 1.0f);
}

// The all-ones and alternating values show a bit that is lost or a part that lands in the wrong
// place.
INSTANTIATE_TEST_SUITE_P(Values, MarkerRoundTrip,
                         ::testing::Values(MarkerCase{"Zero", 0, 0},
                                           MarkerCase{"Typical", 48'000 * 30, 1'234'567'890'123ULL},
                                           MarkerCase{"AllOnes", std::numeric_limits<std::uint32_t>::max(),
                                                      std::numeric_limits<std::uint64_t>::max()},
                                           MarkerCase{"Alternating", 0xAAAA5555u, 0x5555AAAA5555AAAAULL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioMarker, NothingElseReadsAsAMarker) {
    float tone[8];
    for (int i = 0; i < 8; ++i)
        tone[i] = 0.25f * std::sin(0.1f * float(i));
    EXPECT_FALSE(AudioMarker::read(tone));
    // The signature alone, followed by parts that are not whole 16-bit values.
    float inexact[8] = {1.0f, -1.0f, 0.5f, 0.1f, 0, 0, 0, 0};
    EXPECT_FALSE(AudioMarker::read(inexact));
    float negative[8] = {1.0f, -1.0f, -0.5f, 0, 0, 0, 0, 0};
    EXPECT_FALSE(AudioMarker::read(negative));
    // The signature's two samples in reverse order must not pass for it.
    float swapped[8] = {-1.0f, 1.0f, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(AudioMarker::read(swapped));
}

} // namespace
} // namespace ostrel::tools
