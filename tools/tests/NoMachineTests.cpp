// The programs a person may start by hand, started in no machine (no
// OSTREL_PLATFORM_ROOT) and given no test world (no OSTREL_PLATFORM_WORLD):
// nothing pretends that devices are there. The bridge reports both absent
// and keeps its standard error empty, as its hosts rely on; the tools say in
// one line which setting is missing.
#include "ChildProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

using test::ChildProcess;
using test::Scratch;

struct NoMachineCase {
    const char* name;
    const char* program;
    // <scratch> stands for a folder of the test's own.
    std::vector<std::string> arguments;
    int exitStatus;
    // The whole standard output, or (with `outputIsPart`) a part of it.
    std::string output;
    bool outputIsPart;
    std::string errors; // the whole standard error
};

void PrintTo(const NoMachineCase& row, std::ostream* out) {
    *out << row.name;
}

const std::string noMachine =
    "OSTREL_PLATFORM_ROOT is not set, so no machine is here and no device with it: start "
    "one with scripts/run --keep-running and set OSTREL_PLATFORM_ROOT to the root it "
    "prints\n";

const NoMachineCase noMachineCases[] = {
    {"BridgeStatus",
     OSTREL_RELAY_PATH,
     {"status"},
     0,
     "{\"camera\":false,\"microphone\":false}\n",
     false,
     ""},
    {"BridgeStream",
     OSTREL_RELAY_PATH,
     {"stream"},
     1,
     "{\"error\":\"Install and enable both Ostrel devices before starting\"}\n",
     false,
     ""},
    {"Viewer", OSTREL_VIEWER_PATH, {"--quiet"}, 1, "\"frames\":0,", true, "OstrelViewer: " + noMachine},
    {"Recorder",
     OSTREL_RECORDER_PATH,
     {"--seconds", "1", "--output", "<scratch>/recording.wav"},
     1,
     "",
     false,
     "OstrelRecorder: " + noMachine},
};

class NoMachine : public ::testing::TestWithParam<NoMachineCase> {};

TEST_P(NoMachine, NothingPretendsTheDevicesAreThere) {
    const NoMachineCase& row = GetParam();
    Scratch scratch;
    std::vector<std::string> arguments;
    for (std::string argument : row.arguments) {
        if (const auto at = argument.find("<scratch>"); at != std::string::npos)
            argument.replace(at, 9, scratch.path);
        arguments.push_back(argument);
    }
    ChildProcess program(row.program, arguments, scratch.path + "/stderr", {},
                         {"OSTREL_PLATFORM_ROOT", "OSTREL_PLATFORM_WORLD"});
    const std::vector<std::uint8_t> bytes = program.readAll();
    const std::string output(bytes.begin(), bytes.end());
    EXPECT_EQ(program.wait(), row.exitStatus);
    if (row.outputIsPart)
        EXPECT_THAT(output, ::testing::HasSubstr(row.output));
    else
        EXPECT_EQ(output, row.output);
    EXPECT_EQ(program.errors(), row.errors);
}

INSTANTIATE_TEST_SUITE_P(StartedByHand, NoMachine, ::testing::ValuesIn(noMachineCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ostrel::tools
