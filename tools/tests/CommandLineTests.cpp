// Every program of the machine as a person meets it at the command line:
// the help, the version, a mistake in the options or the command, and a
// machine root where no platform service runs. Each mistake ends with a
// sentence on standard error and exit status 2 (1 for the missing service),
// never with a stack trace or a number no one can read.
#include "ChildProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace ostrel::tools {
namespace {

using test::ChildProcess;
using test::Scratch;
using ::testing::HasSubstr;

// The stream on which a row expects its message.
enum class Stream { output, errors };

// One run of one program: what it is given, and the status and message it must end with. `name`
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct CommandLineCase {
    const char* name;
    const char* program;
    std::vector<std::string> arguments;
    int exitStatus;
    Stream stream;
    // <root> stands for a folder where no service runs.
    std::string message;
};

// GoogleTest finds this by the argument's type and names the row in a failure report, where it
// would otherwise dump the object's bytes.
void PrintTo(const CommandLineCase& row, std::ostream* out) {
    *out << row.name;
}

// A std::string and not a bare literal, so that the rows can join it to text with +. It and
// noService must stay above the table, since objects in one source file are initialized in the
// order they are written.
const std::string version = OSTREL_VERSION;
// Holds <root> twice, once as the place searched and once in the suggested command; withRoot()
// fills in both when the test runs. Rows put the program's name in front.
const std::string noService = "No platform service at <root>: start one with scripts/run --keep-running, or "
                              "OstrelPlatformService --root <root>\n";

// An output row needs its message only somewhere in the text, so a piece of the help is enough. An
// errors row gives the exact beginning of standard error, so its message must start with the
// program's name. Arguments may hold <root> too.
const CommandLineCase commandLineCases[] = {
    // The control command.
    {"ControlHelp",
     OSTREL_CONTROL_PATH,
     {"--help"},
     0,
     Stream::output,
     "Example:\n  OstrelPlatformControl list"},
    {"ControlVersion",
     OSTREL_CONTROL_PATH,
     {"--version"},
     0,
     Stream::output,
     "OstrelPlatformControl " + version + "\n"},
    {"ControlUnknownOption",
     OSTREL_CONTROL_PATH,
     {"--bogus", "status"},
     2,
     Stream::errors,
     "OstrelPlatformControl: The following argument was not expected: --bogus\n"},
    {"ControlUnknownCommand",
     OSTREL_CONTROL_PATH,
     {"bogus"},
     2,
     Stream::errors,
     "OstrelPlatformControl: unknown command \"bogus\"; the commands are: status, log, list, approve, reset, "
     "camera\n"},
    {"ControlUnknownInnerCommand",
     OSTREL_CONTROL_PATH,
     {"log", "bogus"},
     2,
     Stream::errors,
     "OstrelPlatformControl: unknown command \"bogus\" after \"log\"; the commands are: show, stream\n"},
    {"ControlNoCommand",
     OSTREL_CONTROL_PATH,
     {},
     2,
     Stream::errors,
     "OstrelPlatformControl: a command is needed: status, log, list, approve, reset, camera\n"},
    {"ControlCommandHelpListsGlobalOptions",
     OSTREL_CONTROL_PATH,
     {"status", "--help"},
     0,
     Stream::output,
     "Global options:\n  --version                   Print the version and exit\n  --root TEXT"},
    {"ControlInnerCommandHelpListsGlobalOptions",
     OSTREL_CONTROL_PATH,
     {"camera", "why-black", "--help"},
     0,
     Stream::output,
     "Global options:\n  --version                   Print the version and exit\n  --root TEXT"},
    {"ControlRootAfterCommandWithoutService",
     OSTREL_CONTROL_PATH,
     {"status", "--root", "<root>"},
     1,
     Stream::errors,
     "OstrelPlatformControl: " + noService},
    // The viewer.
    {"ViewerVersion", OSTREL_VIEWER_PATH, {"--version"}, 0, Stream::output, "OstrelViewer " + version + "\n"},
    {"ViewerHelp", OSTREL_VIEWER_PATH, {"--help"}, 0, Stream::output, "Example:\n  OSTREL_PLATFORM_ROOT="},
    {"ViewerNegativeSeconds",
     OSTREL_VIEWER_PATH,
     {"--seconds", "-1"},
     2,
     Stream::errors,
     "OstrelViewer: --seconds must be between 0 and 86400\n"},
    {"ViewerNotANumber",
     OSTREL_VIEWER_PATH,
     {"--snapshot-every", "often", "--snapshots", "<root>"},
     2,
     Stream::errors,
     "OstrelViewer: --snapshot-every must be 1 or more\n"},
    {"ViewerUnknownOption",
     OSTREL_VIEWER_PATH,
     {"--bogus"},
     2,
     Stream::errors,
     "OstrelViewer: The following argument was not expected: --bogus\n"},
    {"ViewerWithoutService",
     OSTREL_VIEWER_PATH,
     {"--wait", "0", "--quiet"},
     1,
     Stream::errors,
     "OstrelViewer: " + noService},
    // The recorder.
    {"RecorderVersion",
     OSTREL_RECORDER_PATH,
     {"--version"},
     0,
     Stream::output,
     "OstrelRecorder " + version + "\n"},
    {"RecorderZeroSeconds",
     OSTREL_RECORDER_PATH,
     {"--seconds", "0", "--output", "<root>/take.wav"},
     2,
     Stream::errors,
     "OstrelRecorder: --seconds must be between 0.001 and 3600\n"},
    {"RecorderMissingOption",
     OSTREL_RECORDER_PATH,
     {"--seconds", "1"},
     2,
     Stream::errors,
     "OstrelRecorder: --output is required\n"},
    {"RecorderWithoutService",
     OSTREL_RECORDER_PATH,
     {"--seconds", "1", "--output", "<root>/take.wav"},
     1,
     Stream::errors,
     "OstrelRecorder: " + noService},
    // The code-signing tool.
    {"CodeSignHelp",
     OSTREL_CODESIGN_PATH,
     {"--help"},
     0,
     Stream::output,
     "Example:\n  OstrelCodeSign verify"},
    {"CodeSignVersion",
     OSTREL_CODESIGN_PATH,
     {"--version"},
     0,
     Stream::output,
     "OstrelCodeSign " + version + "\n"},
    {"CodeSignUnknownCommand",
     OSTREL_CODESIGN_PATH,
     {"seal", "file"},
     2,
     Stream::errors,
     "OstrelCodeSign: unknown command \"seal\"; the commands are: make-anchor, make-team, sign, verify\n"},
    {"CodeSignCommandHelpListsGlobalOptions",
     OSTREL_CODESIGN_PATH,
     {"sign", "--help"},
     0,
     Stream::output,
     "Global options:\n  --version"},
    {"CodeSignMissingFile",
     OSTREL_CODESIGN_PATH,
     {"verify"},
     2,
     Stream::errors,
     "OstrelCodeSign: FILE is required\n"},
    // The platform service.
    {"ServiceVersion",
     OSTREL_SERVICE_PATH,
     {"--version"},
     0,
     Stream::output,
     "OstrelPlatformService " + version + "\n"},
    {"ServiceUnknownOption",
     OSTREL_SERVICE_PATH,
     {"--rot", "<root>"},
     2,
     Stream::errors,
     "OstrelPlatformService: The following arguments were not expected: <root> --rot\n"},
    // The audio server.
    {"AudioServerVersion",
     OSTREL_AUDIO_SERVER_PATH,
     {"--version"},
     0,
     Stream::output,
     "OstrelAudioServer " + version + "\n"},
    {"AudioServerNegativeLoopback",
     OSTREL_AUDIO_SERVER_PATH,
     {"--loopback-seconds", "-1", "<root>"},
     2,
     Stream::errors,
     "OstrelAudioServer: --loopback-seconds must be between 0 and 3600\n"},
    {"AudioServerRootAndBundles",
     OSTREL_AUDIO_SERVER_PATH,
     {"--root", "<root>", "<root>/a.driver"},
     2,
     Stream::errors,
     "OstrelAudioServer: --root serves a machine's own plug-in folder; give no bundles\n"},
    {"AudioServerWithoutService",
     OSTREL_AUDIO_SERVER_PATH,
     {"--root", "<root>"},
     1,
     Stream::errors,
     "OstrelAudioServer: " + noService},
    // The packet generator.
    {"GeneratorHelp",
     OSTREL_GENERATOR_PATH,
     {"--help"},
     0,
     Stream::output,
     "Example:\n  MediaPacketGenerator --seconds 5 --pace | OstrelRelay stream"},
    {"GeneratorVersion",
     OSTREL_GENERATOR_PATH,
     {"--version"},
     0,
     Stream::output,
     "MediaPacketGenerator " + version + "\n"},
    {"GeneratorAudioLeadTooLong",
     OSTREL_GENERATOR_PATH,
     {"--audio-lead", "5000"},
     2,
     Stream::errors,
     "MediaPacketGenerator: --audio-lead must be between 0 and 3072\n"},
    {"GeneratorNoRate",
     OSTREL_GENERATOR_PATH,
     {"--fps", "0"},
     2,
     Stream::errors,
     "MediaPacketGenerator: --fps must be more than 0\n"},
};

// Replaces each <root>, 6 characters long, until none is found. The search starts again from the
// front each time, so `root` must not itself contain <root>, or the loop would not end. With the
// root /tmp/x, "<root>/take.wav" becomes "/tmp/x/take.wav".
std::string withRoot(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find("<root>")) != std::string::npos;)
        text.replace(at, 6, root);
    return text;
}

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Runs a row's program to its end in a scratch root, then checks the exit status, the stream that
// carries the message, and that neither stream shows a crash or an absurd number.
TEST_P(CommandLine, SaysWhatWentWrongAndHowToGoOn) {
    const CommandLineCase& row = GetParam();
    // A fresh folder for each row, so no service can be running there; it also receives the
    // child's standard error.
    Scratch scratch;
    std::vector<std::string> arguments;
    for (const std::string& argument : row.arguments)
        arguments.push_back(withRoot(argument, scratch.path));
    // The root goes in through the environment as well, for the rows that name none in their
    // arguments. It keeps a root set in the developer's own shell from leading the program to a
    // real machine.
    ChildProcess program(row.program, arguments, scratch.path + "/stderr",
                         {"OSTREL_PLATFORM_ROOT=" + scratch.path});
    // Read before wait(): a long help text could fill the pipe, and the program would then never
    // exit.
    const std::vector<std::uint8_t> bytes = program.readAll();
    const std::string output(bytes.begin(), bytes.end());
    // Checked without stopping, so that a wrong status still lets the message checks below say
    // what the program printed. errors() comes after it, when the file is complete.
    EXPECT_EQ(program.wait(), row.exitStatus);
    const std::string errors = program.errors();
    const std::string expected = withRoot(row.message, scratch.path);
    // A request that succeeds must leave standard error empty, not merely free of the message.
    if (row.stream == Stream::output) {
        EXPECT_THAT(output, HasSubstr(expected));
        EXPECT_EQ(errors, "");
    } else {
        // The message, then the one line that points to the help.
        EXPECT_THAT(errors, ::testing::StartsWith(expected));
        // The help's "Example:" must be absent from standard output: a mistake gets a short
        // answer, not the whole help.
        EXPECT_THAT(output, ::testing::Not(HasSubstr("Example:")));
    }
    // Both streams are searched whichever one the row names, since a crash may write to either.
    for (const std::string& text : {output, errors}) {
        // The GNU C++ library begins its report of an uncaught exception with these words.
        EXPECT_THAT(text, ::testing::Not(HasSubstr("terminate called")));
        // Twenty digits in a row is the length of a negative number read as an unsigned 64-bit
        // one: -1 becomes 18446744073709551615.
        EXPECT_FALSE(std::regex_search(text, std::regex("[0-9]{20}"))) << text;
    }
}

// Names each test after its row, so that a single one can be picked with a filter, as in
// EveryProgram/CommandLine.SaysWhatWentWrongAndHowToGoOn/ViewerHelp.
INSTANTIATE_TEST_SUITE_P(EveryProgram, CommandLine, ::testing::ValuesIn(commandLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ostrel::tools
