// Why a camera shows black, from log texts written as the platform writes
// them: one case per reason, each a short history of a machine.
#include <CameraDiagnosis.hpp>

#include <gmock/gmock.h>

#include <sstream>

namespace ostrel::platform::control {
namespace {

using ::testing::HasSubstr;

// The name handed to the diagnosis. The log texts and expected words below spell it out
// themselves, so changing it here alone would ask about a camera that no history mentions.
constexpr char camera[] = "Ostrel Camera";

// Lines of a machine whose service runs as pid 10 and whose camera extension
// was launched as pid 20.
constexpr char activated[] = "2026-12-17T02:00:00.000Z OstrelPlatformService[10] systemextensions: installed "
                             "com.ostrel.camera 1.0 (1) of team ABCDE12345\n"
                             "2026-12-17T02:00:00.100Z OstrelPlatformService[10] systemextensions: launched "
                             "com.ostrel.camera (pid 20)\n"
                             "2026-12-17T02:00:00.200Z OstrelPlatformService[10] cmio: extension published "
                             "\"Ostrel Camera\" (0AD8C8C2) from pid 20\n";
// Continues the history above: one second in, pid 30 starts the sink stream. It publishes no
// camera itself, so it is always appended to the activation lines. Each piece ends in a newline,
// and what a case adds after it carries later times, so the joined text stays a log of whole lines
// in time order.
constexpr char fed[] =
    "2026-12-17T02:00:01.000Z OstrelPlatformService[10] cmio: pid 30 (com.ostrel.OstrelRelay) started sink "
    "stream \"Ostrel Program Input\" of \"Ostrel Camera\"\n";

// One history and what its first finding must be. Findings after the first are not looked at here,
// so a case cannot show that a further reason is listed or absent.
struct Case {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores, or GoogleTest rejects it at registration.
    const char* name;
    std::string log;
    BlackCameraReason reason;        // the first finding's
    // Each entry must occur somewhere in the text; their order is not checked, and an empty list
    // would check nothing.
    std::vector<std::string> saying; // in its text
    // Which process this is depends on the reason: the refused one for refusals (33, not the
    // holder 30), the feeder for stale frames and for a restarted extension (30), the ended
    // extension when it is not back (20). It is 0 for a missing activation, approval or feeder,
    // even where the text names a process, as FeederStopped does with pid 30.
    int pid;                         // the first finding's
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, failure messages would show the object's raw bytes instead of the case's name.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// Several cases differ by little, to pin down which line decides. Both HeldByAnotherFeeder cases
// refuse pid 33 at 02:00:02.000: if pid 30 then goes stale, that comes first, with pid 30; if pid
// 30 ends instead, the refusal does, with pid 33. ExtensionRestarted expects 02:00:03.002, the
// time pid 30 lost its start, not 02:00:03.000, when the signal was logged. Joined texts begin
// with a std::string because two character arrays cannot be added.
const Case cases[] = {
    {"NothingActivated",
     "2026-12-17T02:00:00.000Z OstrelPlatformService[10] service: serving the machine at /tmp/m\n",
     BlackCameraReason::notActivated,
     {"no extension publishes \"Ostrel Camera\"", "not activated"},
     0},
    {"WaitingForApproval",
     "2026-12-17T02:00:00.000Z OstrelPlatformService[10] systemextensions: request to activate "
     "com.ostrel.camera from /a\n"
     "2026-12-17T02:00:00.100Z OstrelPlatformService[10] systemextensions: com.ostrel.camera is waiting for "
     "the user's approval\n",
     BlackCameraReason::waitingForApproval,
     {"com.ostrel.camera is waiting for the user's approval", "since 02:00:00.100",
      "OstrelPlatformControl approve com.ostrel.camera"},
     0},
    {"ActivationFailed",
     "2026-12-17T02:00:00.000Z OstrelPlatformService[10] systemextensions: request to activate "
     "com.ostrel.camera finished: failed (8): the code signature of com.ostrel.camera is invalid: signed as "
     "com.other\n",
     BlackCameraReason::notActivated,
     {"the request to activate com.ostrel.camera failed at 02:00:00.000 (code 8): the code signature"},
     0},
    {"ActivationFailedThenAnotherRequestWaits",
     "2026-12-17T02:00:00.000Z OstrelPlatformService[10] systemextensions: request to activate "
     "com.ostrel.camera finished: failed (8): the code signature of com.ostrel.camera is invalid: signed as "
     "com.other\n"
     "2026-12-17T02:00:01.000Z OstrelPlatformService[10] systemextensions: request to activate "
     "com.ostrel.camera from /a\n",
     BlackCameraReason::notActivated,
     {"no extension publishes \"Ostrel Camera\": the camera extension is not activated"},
     0},
    {"DeactivatedAfterUse",
     std::string(activated) + "2026-12-17T02:00:05.000Z OstrelPlatformService[10] systemextensions: "
                              "com.ostrel.camera (pid 20) ended by signal 15\n"
                              "2026-12-17T02:00:05.100Z OstrelPlatformService[10] cmio: device removed: "
                              "\"Ostrel Camera\" (0AD8C8C2) of pid 20, whose connection ended\n"
                              "2026-12-17T02:00:05.200Z OstrelPlatformService[10] systemextensions: "
                              "uninstalled com.ostrel.camera\n",
     BlackCameraReason::notActivated,
     {"com.ostrel.camera was deactivated at 02:00:05.200"},
     0},
    {"NoFeeder",
     activated,
     BlackCameraReason::noFeeder,
     {"no feeder has started the sink stream of \"Ostrel Camera\"", "pid 20"},
     0},
    {"FeederStopped",
     std::string(activated) + fed +
         "2026-12-17T02:00:03.000Z OstrelPlatformService[10] cmio: pid 30 stopped sink stream \"Ostrel "
         "Program Input\" of \"Ostrel Camera\"\n",
     BlackCameraReason::noFeeder,
     {"the last feeder, pid 30, stopped the sink stream at 02:00:03.000"},
     0},
    {"RefusedBeforeCodeSigning",
     std::string(activated) +
         "2026-12-17T02:00:01.000Z OstrelCamera[20] cmio: pid 31 (unsigned) was refused at sink stream "
         "\"Ostrel Program Input\" before any code-signing call: the extension decided on its signing "
         "identifier or its team setting\n"
         "2026-12-17T02:00:01.001Z OstrelPlatformService[10] cmio: the extension refused pid 31 (unsigned) "
         "at sink stream \"Ostrel Program Input\" of \"Ostrel Camera\"\n",
     BlackCameraReason::refusedBeforeCodeSigning,
     {"pid 31 (unsigned) was refused", "before any code-signing call", "no valid code signature"},
     31},
    {"RefusedByCodeSigning",
     std::string(activated) + "2026-12-17T02:00:01.000Z OstrelCamera[20] cmio: pid 32 "
                              "(com.ostrel.OstrelRelay) was refused at sink stream \"Ostrel Program Input\" "
                              "by the code-signing check: SecCodeCheckValidity returned -67050 "
                              "(errSecCSReqFailed)\n",
     BlackCameraReason::refusedByCodeSigning,
     {"pid 32 (com.ostrel.OstrelRelay)",
      "by the code-signing check (SecCodeCheckValidity returned -67050 (errSecCSReqFailed))"},
     32},
    {"HeldByAnotherFeederThatWentStale",
     std::string(activated) + fed +
         "2026-12-17T02:00:02.000Z OstrelCamera[20] cmio: pid 33 (com.ostrel.OstrelRelay) was refused at "
         "sink stream \"Ostrel Program Input\" while pid 30 feeds it\n"
         "2026-12-17T02:00:04.000Z OstrelCamera[20] cmio: sink stream \"Ostrel Program Input\" fed by pid 30 "
         "has had no new frame for 0.5 s: readers get black frames\n",
     BlackCameraReason::staleFrames,
     {"pid 30 started", "no new frame for more than 0.5 s (since 02:00:04.000)"},
     30},
    {"HeldByAnotherFeederThatStopped",
     std::string(activated) + fed +
         "2026-12-17T02:00:02.000Z OstrelCamera[20] cmio: pid 33 (com.ostrel.OstrelRelay) was refused at "
         "sink stream \"Ostrel Program Input\" while pid 30 feeds it\n"
         "2026-12-17T02:00:03.000Z OstrelPlatformService[10] cmio: pid 30 ended; the streams it started were "
         "stopped\n",
     BlackCameraReason::heldByAnotherFeeder,
     {"pid 33 (com.ostrel.OstrelRelay) was refused", "held by another feeder, pid 30"},
     33},
    {"ExtensionRestarted",
     std::string(activated) + fed +
         "2026-12-17T02:00:03.000Z OstrelPlatformService[10] systemextensions: com.ostrel.camera (pid 20) "
         "ended by signal 9; it will be launched again\n"
         "2026-12-17T02:00:03.001Z OstrelPlatformService[10] cmio: device removed: \"Ostrel Camera\" "
         "(0AD8C8C2) of pid 20, whose connection ended\n"
         "2026-12-17T02:00:03.002Z OstrelPlatformService[10] cmio: pid 30 lost its start of sink stream "
         "\"Ostrel Program Input\" of \"Ostrel Camera\": the extension of pid 20 ended; pid 30 must start "
         "the stream again\n"
         "2026-12-17T02:00:03.500Z OstrelPlatformService[10] systemextensions: launched com.ostrel.camera "
         "(pid 21)\n"
         "2026-12-17T02:00:03.600Z OstrelPlatformService[10] cmio: extension published \"Ostrel Camera\" "
         "(0AD8C8C2) from pid 21\n",
     BlackCameraReason::extensionRestarted,
     {"pid 20 ended at 02:00:03.002", "pid 21 publishes", "the feeder pid 30", "must start it again"},
     30},
    {"ExtensionEndedAndNotBackYet",
     std::string(activated) + "2026-12-17T02:00:03.000Z OstrelPlatformService[10] systemextensions: "
                              "com.ostrel.camera (pid 20) ended by signal 9; it will be launched again\n"
                              "2026-12-17T02:00:03.001Z OstrelPlatformService[10] cmio: device removed: "
                              "\"Ostrel Camera\" (0AD8C8C2) of pid 20, whose connection ended\n",
     BlackCameraReason::extensionNotRunning,
     {"com.ostrel.camera (pid 20) ended by signal 9", "not published \"Ostrel Camera\" again yet"},
     20},
    {"FeederNeverSentAFrame",
     std::string(activated) + fed +
         "2026-12-17T02:00:01.600Z OstrelCamera[20] cmio: sink stream \"Ostrel Program Input\" fed by pid 30 "
         "has sent no frame for 0.5 s since it started: readers get black frames\n",
     BlackCameraReason::staleFrames,
     {"has sent no frame for more than 0.5 s"},
     30},
    {"RefusalOfAnEarlierExtensionIsForgotten",
     std::string(activated) + "2026-12-17T02:00:01.000Z OstrelCamera[20] cmio: pid 31 (unsigned) was refused "
                              "at sink stream \"Ostrel Program Input\" before any code-signing call: the "
                              "extension decided on its signing identifier or its team setting\n"
                              "2026-12-17T02:00:03.600Z OstrelPlatformService[10] cmio: extension published "
                              "\"Ostrel Camera\" (0AD8C8C2) from pid 21\n",
     BlackCameraReason::noFeeder,
     {"published by pid 21 since 02:00:03.600"},
     0},
    {"ARefusalWrittenByAnotherProcessIsNotTheCamerasSay",
     std::string(activated) + "2026-12-17T02:00:01.000Z OtherExtension[40] cmio: pid 31 (unsigned) was "
                              "refused at sink stream \"Ostrel Program Input\" before any code-signing call: "
                              "the extension decided on its signing identifier or its team setting\n",
     BlackCameraReason::noFeeder,
     {"no feeder"},
     0},
};

// Holds no state: it only ties the parameter type to the test, so every case runs on its own and
// in any order.
class CameraDiagnosisTest : public ::testing::TestWithParam<Case> {};

// Feeds one history through the diagnosis and judges the finding at the front, the one a user
// would read first.
TEST_P(CameraDiagnosisTest, SaysWhyFirst) {
    const Case& c = GetParam();
    // A fresh stream for each case, since reading uses it up.
    std::istringstream log(c.log);
    const BlackCameraDiagnosis diagnosis = diagnoseBlackCamera(log, camera);
    // Must stop the test here: taking the front of an empty list is undefined.
    ASSERT_FALSE(diagnosis.findings.empty());
    // Refers into the diagnosis, which therefore has to be a named object that outlives the
    // checks.
    const BlackCameraFinding& first = diagnosis.findings.front();
    // Compared by name so that a failure shows readable reasons. The string comparison looks at
    // the characters, not at the pointers.
    EXPECT_STREQ(reasonName(first.reason), reasonName(c.reason)) << first.text;
    for (const auto& words : c.saying)
        EXPECT_THAT(first.text, HasSubstr(words));
    EXPECT_EQ(first.pid, c.pid) << first.text;
}

// Yields names such as Histories/CameraDiagnosisTest.SaysWhyFirst/NoFeeder; without the naming
// function the cases would be numbered. A new entry in the array becomes a test with nothing to
// add here.
INSTANTIATE_TEST_SUITE_P(Histories, CameraDiagnosisTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stale report holds only until the frames resume: pid 30 goes stale at 02:00:02.000 and has new
// frames at 02:00:03.000, so nothing is left to explain. The last line, with neither time nor
// process, must be passed over without disturbing that result.
TEST(CameraDiagnosis, AFeederWithFreshFramesIsNoReason) {
    std::istringstream log(std::string(activated) + fed +
                           "2026-12-17T02:00:02.000Z OstrelCamera[20] cmio: sink stream \"Ostrel Program "
                           "Input\" fed by pid 30 has had no new frame for 0.5 s: readers get black frames\n"
                           "2026-12-17T02:00:03.000Z OstrelCamera[20] cmio: sink stream \"Ostrel Program "
                           "Input\" fed by pid 30 has new frames again\n"
                           "not a line of the log\n");
    const BlackCameraDiagnosis diagnosis = diagnoseBlackCamera(log, camera);
    // The streamed text is evaluated only when the check fails, that is when a first finding
    // exists, so the front is never taken from an empty list.
    EXPECT_TRUE(diagnosis.findings.empty()) << diagnosis.findings.front().text;
    // The lines about frames give just the pid; the identifier in parentheses appears only in the
    // line that started the stream, so it has to be remembered from there.
    EXPECT_THAT(diagnosis.fedBy, HasSubstr("pid 30 (com.ostrel.OstrelRelay) feeds"));
}

// Covers the order of the whole list, which the cases above leave open. Two processes are refused
// a second apart and none ever starts the sink stream, so three findings apply at once.
TEST(CameraDiagnosis, RefusalsComeMostRecentFirstThenTheMissingFeeder) {
    std::istringstream log(
        std::string(activated) +
        "2026-12-17T02:00:01.000Z OstrelCamera[20] cmio: pid 31 (unsigned) was refused at sink stream "
        "\"Ostrel Program Input\" before any code-signing call: the extension decided on its signing "
        "identifier or its team setting\n"
        "2026-12-17T02:00:02.000Z OstrelCamera[20] cmio: pid 32 (com.ostrel.OstrelRelay) was refused at sink "
        "stream \"Ostrel Program Input\" by the code-signing check: SecCodeCheckValidity returned -67050\n");
    const BlackCameraDiagnosis diagnosis = diagnoseBlackCamera(log, camera);
    // Stops the test on any other count, since the checks below index the list. Exactly three also
    // means that neither refusal is listed twice.
    ASSERT_EQ(diagnosis.findings.size(), 3u);
    // Pid 32 was refused at 02:00:02.000 and pid 31 at 02:00:01.000, so the list runs against the
    // order of the log.
    EXPECT_EQ(diagnosis.findings[0].pid, 32);
    EXPECT_EQ(diagnosis.findings[1].pid, 31);
    // The missing feeder is true as well but explains less than a refusal, so it comes last; in
    // the NoFeeder case, with no refusal, it comes first.
    EXPECT_EQ(diagnosis.findings[2].reason, BlackCameraReason::noFeeder);
}

} // namespace
} // namespace ostrel::platform::control
