// OstrelViewer as a child process in the in-process world, where the camera
// can be shaped away or refused: its error lines, exit status and summary,
// and a clean end on SIGTERM.
#include "ChildProcess.hpp"

#include <OstrelTesting/ProductWorld.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

using nlohmann::json;
using test::ChildProcess;
using test::Scratch;

// Our devices' world shaped by `shaping`.
std::string worldSetting(const Scratch& scratch, const json& shaping) {
    const std::string path = scratch.path + "/world.json";
    // The temporary stream is closed at the end of this statement, so the whole document is on
    // disk before a viewer is started with its path.
    std::ofstream(path) << ostrel::testing::productWorldDocument(shaping).dump();
    return "OSTREL_PLATFORM_WORLD=" + path;
}

// Reads until readLine has no more to give, after which callers wait for the exit status.
// json::parse throws on a line that is not JSON, so stray text on the output fails the calling
// test.
std::vector<json> readJsonLines(ChildProcess& viewer) {
    std::vector<json> lines;
    while (const auto line = viewer.readLine())
        lines.push_back(json::parse(*line));
    return lines;
}

void expectEmptySummary(const json& summary) {
    EXPECT_EQ(summary["summary"], true);
    EXPECT_EQ(summary["frames"], 0);
    EXPECT_EQ(summary["distinctFrames"], 0);
    // The summary is const here, and operator[] on a const json needs the key to exist: a missing
    // latency has to be reported as null, not left out.
    EXPECT_TRUE(summary["latencyMs"].is_null());
    EXPECT_EQ(summary["deviceRestarts"], 0);
}

TEST(ViewerProcessTest, ACameraThatNeverOpensEndsWithItsReason) {
    const struct {
        std::string name;
        json world;
        std::string reason;
    } cases[] = {
        {"no such device", {{"camera", {{"present", false}}}}, "No device named \"Ostrel Camera\""},
        {"queue refused",
         {{"faults", json::array({{{"call", "CMIOStreamCopyBufferQueue"}, {"status", -50}}})}},
         "CMIOStreamCopyBufferQueue failed: -50 (kAudio_ParamError or paramErr)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Scratch scratch;
        ChildProcess viewer(OSTREL_VIEWER_PATH, {"--wait", "0.2", "--quiet"}, scratch.path + "/stderr",
                            {worldSetting(scratch, test.world)});
        const auto lines = readJsonLines(viewer);
        EXPECT_EQ(viewer.wait(), 1);
        // Asserted, not just expected: back() on an empty vector is undefined.
        ASSERT_EQ(lines.size(), 1u) << "only the summary when quiet";
        expectEmptySummary(lines.back());
        // The whole error output is compared, so a second line would fail too. The 0.2 is the
        // value given to --wait.
        EXPECT_EQ(viewer.errors(),
                  "OstrelViewer: cannot open \"Ostrel Camera\" within 0.2 s: " + test.reason + "\n");
    }
}

TEST(ViewerProcessTest, SigtermEndsTheRunWithTheSummary) {
    Scratch scratch;
    // The camera is absent as in the test above, but the long wait keeps the viewer trying until
    // the signal comes.
    ChildProcess viewer(OSTREL_VIEWER_PATH, {"--wait", "600"}, scratch.path + "/stderr",
                        {worldSetting(scratch, {{"camera", {{"present", false}}}})});
    // A first line shows that the viewer is already reporting before it gets the signal.
    const auto first = viewer.readLine();
    ASSERT_TRUE(first.has_value());
    const json second = json::parse(*first);
    EXPECT_EQ(second["frames"], 0);
    EXPECT_TRUE(second.contains("fps"));
    EXPECT_TRUE(second["latencyP50Ms"].is_null());
    viewer.signal(SIGTERM);
    const auto rest = readJsonLines(viewer);
    EXPECT_EQ(viewer.wait(), 0);
    // More periodic lines may come before the summary, so their number is left open and the last
    // one is checked.
    ASSERT_FALSE(rest.empty());
    expectEmptySummary(rest.back());
    EXPECT_EQ(viewer.errors(), "");
}

TEST(ViewerProcessTest, RefusesBadOptions) {
    const struct {
        std::string name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"snapshots without a period", {"--snapshots", "/tmp"}},
        {"a period without a folder", {"--snapshot-every", "5"}},
        {"negative run time", {"--seconds", "-1"}},
        {"unknown option", {"--colour"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Scratch scratch;
        ChildProcess viewer(OSTREL_VIEWER_PATH, test.arguments, scratch.path + "/stderr");
        EXPECT_FALSE(viewer.readLine().has_value());
        // Status 2 tells a refused command line from a camera that did not open (1) and a run
        // ended by SIGTERM (0).
        EXPECT_EQ(viewer.wait(), 2);
        EXPECT_FALSE(viewer.errors().empty());
    }
}

} // namespace
} // namespace ostrel::tools
