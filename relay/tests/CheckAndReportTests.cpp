/*
 * Pins the exact text that leaves the bridge: the message check() throws for a failed status, the
 * JSON reportLine() builds, and the bytes report() puts on standard output. The last test swaps
 * standard output for a pipe and restores it before asserting, as the test runner prints to the
 * same stream.
 */
#include "Check.hpp"
#include "Report.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace ostrel::relay {
namespace {

TEST(Check, PassesZeroAndOtherwiseThrowsTheStepWithTheStatusInParentheses) {
    struct Case {
        const char* name;
        OSStatus status;
        const char* step;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"success", 0, "Open camera queue", std::nullopt},
        {"negative status keeps its sign", -50, "Open camera queue", "Open camera queue (-50)"},
        {"positive status", 1, "Start audio", "Start audio (1)"},
        {"four-character code", 0x77686F3F, "Find camera input", "Find camera input (2003332927)"},
        {"smallest status", INT32_MIN, "Create frame sample", "Create frame sample (-2147483648)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> thrown;
        try {
            // A status of 0 must return and leave `thrown` empty, which equals the table's
            // std::nullopt. Codes are printed in decimal even when they pack four characters:
            // 0x77686F3F becomes 2003332927.
            check(c.status, c.step);
        } catch (const std::runtime_error& error) {
            thrown = error.what();
        }
        EXPECT_EQ(thrown, c.message);
    }
}

TEST(Report, EachReportIsOneCompactJsonLine) {
    struct Case {
        const char* name;
        ReportObject object;
        std::string line;
    };
    const Case cases[] = {
        {"status result",
         {{"camera", true}, {"microphone", false}},
         "{\"camera\":true,\"microphone\":false}\n"},
        {"ready", {{"state", "ready"}}, "{\"state\":\"ready\"}\n"},
        {"error", {{"error", "Unknown device command"}}, "{\"error\":\"Unknown device command\"}\n"},
        {"a message with a quote and a line break stays on its line",
         {{"error", "a \"b\"\nc"}},
         "{\"error\":\"a \\\"b\\\"\\nc\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportLine(c.object), c.line);
    }
    // The kind is a JSON number, accepted a boolean.
    EXPECT_EQ(reportLine({{"ack", 2u}, {"accepted", true}}), "{\"ack\":2,\"accepted\":true}\n");
    // In alphabetical order "accepted" would come before "ack", so these lines also show that keys
    // keep the order in which they were given.
    EXPECT_EQ(reportLine({{"ack", 1u}, {"accepted", false}}), "{\"ack\":1,\"accepted\":false}\n");
}

// The line must reach the reader without anyone else flushing standard output.
TEST(Report, FlushesEveryLineToStandardOutput) {
    int ends[2];
    // Non-blocking, so that a line still held in the stdio buffer makes the read below fail at
    // once instead of hanging the test.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    // Text buffered earlier must go to the real output, or it would land in the pipe ahead of the
    // line.
    std::fflush(stdout);
    const int savedOutput = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);

    report(reportLine({{"state", "ready"}}));
    char buffer[64] = {};
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);

    std::fflush(stdout);
    ::dup2(savedOutput, STDOUT_FILENO);
    ::close(savedOutput);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "{\"state\":\"ready\"}\n");
}

} // namespace
} // namespace ostrel::relay
