// The machine's audio server as a process beside the platform service: it
// loads the plug-ins installed in the root's plug-in folder, publishes their
// devices, and every other process of the machine finds them through
// CoreAudio (the bridge's status included) for as long as the server runs.
#include "MachineAudioTestSupport.hpp"

#include <Ostrel/Shared.hpp>

#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace ostrel::platform::service::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The value of CoreAudio's kAudioDeviceTransportTypeVirtual: four ASCII characters packed into one
// number, first character highest.
constexpr std::uint32_t virtualTransport = 0x76697274; // 'virt'

// Gives the tests two views of the machine from outside the audio server: the status that the
// relay program prints, and the JSON answers of a small audio program. Both run as processes of
// their own, so what they see has crossed process borders.
class MachineAudio : public ServiceMachineTest {
protected:
    MachineAudio() : ServiceMachineTest({"audio"}) {}

    // Returns the printed line as it is, and the tests compare it as text, so key order and
    // spacing count. The checks are EXPECT because ASSERT returns without a value and does not
    // compile in a function that returns one.
    std::string status() {
        const FinishedProcess finished = runToEnd({OSTREL_RELAY_PATH, "status"});
        EXPECT_EQ(finished.exit, 0);
        EXPECT_THAT(finished.errors, IsEmpty());
        return finished.line;
    }
    // Takes the arguments by value so that the program's path can be put in front of them. Parsing
    // has exceptions turned off: a line that is not JSON becomes a discarded value instead of
    // throwing here. Failures of audio calls are expected inside the JSON, since the exit status
    // must be 0 in any case.
    json program(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), OSTREL_MACHINE_AUDIO_PROGRAM);
        const FinishedProcess finished = runToEnd(std::move(arguments));
        EXPECT_EQ(finished.exit, 0) << finished.errors;
        return json::parse(finished.line, nullptr, false);
    }

    // A recorder may find cycles missing on a loaded machine, but only
    // where a counter says why: its input overwritten before it read it
    // (the server's count for its I/O), or cycles the server skipped after a
    // stall (the server's log).
    void expectGapsExplained(const json& recorded, int recorderPid) {
        // A recording without gaps needs no explanation, and returning here also avoids waiting
        // for the event.
        if (recorded.value("gaps", 0) == 0)
            return;
        // The overrun count comes with the event that ends the recorder's I/O, so call this once
        // the recorder has finished; otherwise the wait has nothing to find yet.
        const json ended = waitFor("audio.io.ended", recorderPid);
        const bool overrun = ended.value("overrun", 0) > 0;
        const bool skipped = fileText(root.systemLog()).find("overload, skipped") != std::string::npos;
        EXPECT_TRUE(overrun || skipped) << recorded.dump() << " " << ended.dump();
    }
};

TEST_F(MachineAudio, TheInstalledPlugInsMicrophoneIsPublishedUntilTheAudioServerIsKilled) {
    MachineAudioServer audio(root);
    // A null answer means that the server did not get ready; its error output is then the useful
    // part of the failure message.
    const json ready = audio.waitUntilReady();
    ASSERT_FALSE(ready.is_null()) << audio.process().readAllErrors();
    EXPECT_EQ(ready["devices"], json::array({programMicrophone.deviceUID}));
    EXPECT_EQ(ready["plugIns"], 1);
    EXPECT_EQ(ready["plugInFolder"], machinePlugInFolder(root).string());
    EXPECT_EQ(ready["pid"], audio.process().pid());
    EXPECT_EQ(waitFor("audio.published", audio.process().pid())["uids"],
              json::array({programMicrophone.deviceUID}));
    EXPECT_THAT(fileText(root.systemLog()),
                HasSubstr("audio: audio server published \"Ostrel Microphone\" (" +
                          std::string(programMicrophone.deviceUID) + ") from pid " +
                          std::to_string(audio.process().pid())));

    EXPECT_EQ(status(), R"({"camera":false,"microphone":true})");

    // SIGKILL leaves the server no chance to withdraw its device. The removal has to come from the
    // service noticing that the connection ended, which is also what the log line must say.
    audio.process().signal(SIGKILL);
    audio.process().wait();
    EXPECT_EQ(waitFor("audio.removed", audio.process().pid())["uids"],
              json::array({programMicrophone.deviceUID}));
    EXPECT_THAT(fileText(root.systemLog()),
                HasSubstr("audio: device removed: \"Ostrel Microphone\" (" +
                          std::string(programMicrophone.deviceUID) + ") of pid " +
                          std::to_string(audio.process().pid()) + ", whose connection ended"));
    // Asked only after the removal event has arrived; an earlier question could still find the
    // microphone there.
    EXPECT_EQ(status(), R"({"camera":false,"microphone":false})");
}

TEST_F(MachineAudio, APlugInCopiedIntoTheFolderIsPickedUpAtTheServersNextStart) {
    {
        MachineAudioServer empty(root, MachineAudioServer::withoutPlugIn);
        const json ready = empty.waitUntilReady();
        ASSERT_FALSE(ready.is_null()) << empty.process().readAllErrors();
        EXPECT_EQ(ready["devices"], json::array());
        EXPECT_EQ(ready["plugIns"], 0);
        // The folder is there for whoever installs a plug-in.
        EXPECT_TRUE(std::filesystem::is_directory(machinePlugInFolder(root)));
        EXPECT_EQ(status(), R"({"camera":false,"microphone":false})");

        // Installed while it runs: not picked up until the next start.
        installAudioPlugIn(root);
        EXPECT_EQ(status(), R"({"camera":false,"microphone":false})");
        empty.process().signal(SIGTERM);
        // The ready line was read above, so the next line the server prints is its farewell.
        EXPECT_EQ(json::parse(empty.process().readLine(), nullptr, false)["state"], "stopped");
        EXPECT_EQ(empty.process().wait(), 0);
    }
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    EXPECT_EQ(status(), R"({"camera":false,"microphone":true})");
}

TEST_F(MachineAudio, SigtermAndSigintEndTheServerCleanlyAndWithdrawItsDevices) {
    // Each pass starts a new server on the same root, so the second one also shows that the device
    // can be published again after a withdrawal.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        MachineAudioServer audio(root);
        ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
        // The signal is sent only once the publication is known to the service, so that there is a
        // device to withdraw.
        ASSERT_FALSE(waitFor("audio.published", audio.process().pid()).is_null());
        audio.process().signal(signal);
        const json stopped = json::parse(audio.process().readLine(), nullptr, false);
        EXPECT_EQ(stopped["state"], "stopped");
        EXPECT_EQ(stopped["reason"], signal == SIGTERM ? "SIGTERM" : "SIGINT");
        EXPECT_EQ(audio.process().wait(), 0);
        EXPECT_THAT(audio.process().readAllErrors(), IsEmpty());
        EXPECT_FALSE(waitFor("audio.removed", audio.process().pid()).is_null());
        // A clean end reads differently in the log from a killed server, whose device is removed
        // because its connection ended.
        EXPECT_THAT(fileText(root.systemLog()), HasSubstr("withdrawn by its audio server"));
        EXPECT_EQ(status(), R"({"camera":false,"microphone":false})");
    }
}

TEST_F(MachineAudio, ApplicationsSeeTheMicrophonesPropertiesAndStreams) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();

    const json answers = program({"probe"});
    ASSERT_EQ(answers["devices"].size(), 1u) << answers.dump();
    const json& device = answers["devices"][0];
    EXPECT_EQ(answers["translateStatus"], 0);
    // Looking the microphone up by its UID must lead to the same object as listing the devices.
    EXPECT_EQ(answers["microphone"], device["id"]);
    EXPECT_EQ(device["uid"], programMicrophone.deviceUID);
    EXPECT_EQ(device["name"], "Ostrel Microphone");
    EXPECT_EQ(device["manufacturer"], "Ostrel");
    EXPECT_EQ(device["modelUID"], programMicrophone.modelUID);
    EXPECT_EQ(device["transportType"], virtualTransport);
    EXPECT_EQ(device["sampleRate"], 48000.0);
    EXPECT_EQ(device["bufferFrameSize"], 512);
    EXPECT_EQ(device["canBeDefault"], 0);
    ASSERT_EQ(device["inputStreams"].size(), 1u);
    ASSERT_EQ(device["outputStreams"].size(), 1u);
    ASSERT_EQ(device["streams"].size(), 2u);
    for (const json& stream : device["streams"]) {
        // Streams are told apart by their id, so the test does not depend on the order in which
        // they are listed.
        const bool input = stream["id"] == device["inputStreams"][0];
        EXPECT_EQ(stream["direction"], input ? 1 : 0);
        // 1,024 frames are two periods of 512. It is the same distance at which a recorder hears
        // played frames come back through the loopback.
        EXPECT_EQ(stream["latency"], input ? 1024 : 0);
        EXPECT_EQ(stream["startingChannel"], 1);
        EXPECT_EQ(stream["formatStatus"], 0);
        EXPECT_EQ(stream["sampleRate"], 48000.0);
        // 9 is the float flag (1) plus the packed flag (8). With two channels of 4-byte floats
        // that gives the 8 bytes per frame checked below.
        EXPECT_EQ(stream["formatFlags"], 9);
        EXPECT_EQ(stream["channels"], 2);
        EXPECT_EQ(stream["bytesPerFrame"], 8);
    }
}

TEST_F(MachineAudio, TheHALOutputUnitPlaysIntoThePublishedMicrophoneAtTheDevicesPace) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();

    constexpr int cycles = 25;
    ChildProcess player({OSTREL_MACHINE_AUDIO_PROGRAM, "play", std::to_string(cycles)}, machine());
    const json played = json::parse(player.readLine(), nullptr, false);
    ASSERT_EQ(player.wait(), 0) << player.readAllErrors();
    // Each step reports the status of its CoreAudio call, so a failure names the first call that
    // went wrong and not just the silence that follows.
    for (const char* step : {"create", "enable", "select", "format", "callback", "initialize", "start"})
        EXPECT_EQ(played[step], 0) << step << ": " << played.dump();
    // Ends the test on a wrong count, since the lists below are expected to have one entry per
    // call.
    ASSERT_EQ(played["calls"], cycles) << played.dump();
    EXPECT_EQ(played["frames"], json(std::vector<int>(cycles, 512)));
    // The pace is the device's clock as the server stamps each cycle, not
    // the time the calls took, which a loaded machine stretches or squeezes:
    // each call renders the next cycle (512 frames on, unless the server
    // skipped cycles after a stall and says so), stamped at the host time
    // the device's nominal rate gives that sample time.
    const auto sampleTimes = played["sampleTimes"].get<std::vector<double>>();
    const auto hostTimes = played["hostTimes"].get<std::vector<std::uint64_t>>();
    ASSERT_EQ(sampleTimes.size(), std::size_t(cycles));
    ASSERT_EQ(hostTimes.size(), std::size_t(cycles));
    const bool skipped = fileText(root.systemLog()).find("overload, skipped") != std::string::npos;
    for (std::size_t i = 1; i < sampleTimes.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const double step = sampleTimes[i] - sampleTimes[i - 1];
        // Without a skip the steps are exactly one period. With one they may be longer, but only
        // by whole periods: two skipped cycles give a step of 1,536.
        if (!skipped) {
            EXPECT_EQ(step, 512.0);
        }
        EXPECT_EQ(std::fmod(step, 512.0), 0.0);
        // Rules out a step of 0, which is also a multiple of 512 and would mean that the same
        // cycle was rendered twice.
        EXPECT_GE(step, 512.0);
        // Host times are in nanoseconds here: one period of 512 frames at 48,000 Hz is about
        // 10,666,667 ns. Measuring from the first call, not the previous one, keeps a slow drift
        // from hiding in small steps. The tolerance of 2 ns leaves room for rounding both stamps
        // to whole nanoseconds.
        const double nominal = (sampleTimes[i] - sampleTimes[0]) * 1e9 / 48'000;
        EXPECT_NEAR(double(hostTimes[i] - hostTimes[0]), nominal, 2.0);
    }
    // Never faster than the device: the server served every cycle the
    // player rendered (each serving asks for one cycle's output).
    const json ended = waitFor("audio.io.ended", player.pid());
    EXPECT_GE(ended.value("cycles", 0), cycles) << ended.dump();
}

TEST_F(MachineAudio, ARecorderHearsExactlyWhatThePlayerPlayedThroughTheLoopback) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();

    constexpr int cycles = 60;
    ChildProcess recorder({OSTREL_MACHINE_AUDIO_PROGRAM, "record", std::to_string(cycles)}, machine());
    // The recorder says when it is running, and the player starts only then. Started the other way
    // round, the beginning of the sound could be over before anyone listened.
    ASSERT_EQ(recorder.readLine(), "recording") << recorder.readAllErrors();
    // Runs the player to its end while the recorder goes on in its own process.
    const json played = program({"play", std::to_string(cycles)});
    ASSERT_EQ(played["start"], 0) << played.dump();
    const json recorded = json::parse(recorder.readLine(), nullptr, false);
    EXPECT_EQ(recorder.wait(), 0);
    for (const char* step : {"create", "usage", "start", "stop", "destroy"})
        EXPECT_EQ(recorded[step], 0) << step << ": " << recorded.dump();
    EXPECT_EQ(recorded["cycles"], cycles);
    expectGapsExplained(recorded, recorder.pid());
    // Every frame is either silence (before the player started, after it
    // stopped) or exactly the frame played 1,024 frames earlier.
    EXPECT_EQ(recorded["other"], 0) << recorded.dump();
    // Only some played frames are required, not all: the recorder has as many cycles as the player
    // but started earlier, so it may stop before the last ones come back.
    EXPECT_GT(recorded["delayed"].get<int>(), 0) << recorded.dump();
    // Silent and delayed frames must add up to the whole recording, so that no frame is left
    // uncounted.
    EXPECT_EQ(recorded["frames"], recorded["silent"].get<int>() + recorded["delayed"].get<int>());
}

TEST_F(MachineAudio, AKilledPlayerFallsSilentAndANewPlayerIsHeardAgain) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    // 250 cycles of 10.67 ms are about 2.7 seconds, meant to span both players and the silence
    // between them.
    ChildProcess recorder({OSTREL_MACHINE_AUDIO_PROGRAM, "record", "250"}, machine());
    ASSERT_EQ(recorder.readLine(), "recording") << recorder.readAllErrors();

    // 100,000 cycles would take almost 18 minutes, so the player is still running when it is
    // killed. The announcement after 20 cycles, about 0.2 seconds, makes sure it has rendered
    // something by then.
    ChildProcess first({OSTREL_MACHINE_AUDIO_PROGRAM, "play", "100000", "--announce", "20"}, machine());
    ASSERT_EQ(first.readLine(), "rendered 20") << first.readAllErrors();
    first.signal(SIGKILL);
    first.wait();
    // The server lets it go once the service saw its connection end.
    ASSERT_FALSE(waitFor("audio.io.ended", first.pid()).is_null());

    // Starts only after the first player's I/O has ended, which leaves a silent stretch between
    // the two.
    const json second = program({"play", "20"});
    EXPECT_EQ(second["calls"], 20) << second.dump();
    const json recorded = json::parse(recorder.readLine(), nullptr, false);
    EXPECT_EQ(recorder.wait(), 0);
    EXPECT_EQ(recorded["cycles"], 250);
    expectGapsExplained(recorded, recorder.pid());
    EXPECT_EQ(recorded["other"], 0) << recorded.dump();
    // The first player, silence after it, then the second one (more runs
    // only if a loaded machine made a player miss a cycle).
    EXPECT_GE(recorded["runs"].get<int>(), 2) << recorded.dump();
}

TEST_F(MachineAudio, KillingARecorderDoesNotDisturbThePlayer) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    ChildProcess recorder({OSTREL_MACHINE_AUDIO_PROGRAM, "record", "100000"}, machine());
    ASSERT_EQ(recorder.readLine(), "recording") << recorder.readAllErrors();
    ChildProcess player({OSTREL_MACHINE_AUDIO_PROGRAM, "play", "60", "--announce", "10"}, machine());
    // After 10 of 60 cycles the player is in the middle of its work, so the recorder is killed
    // while both are using the device.
    ASSERT_EQ(player.readLine(), "rendered 10") << player.readAllErrors();
    recorder.signal(SIGKILL);
    recorder.wait();
    ASSERT_FALSE(waitFor("audio.io.ended", recorder.pid()).is_null());
    const json played = json::parse(player.readLine(), nullptr, false);
    EXPECT_EQ(player.wait(), 0);
    // The player must still get all of its 60 calls after the recorder's sudden end.
    EXPECT_EQ(played["calls"], 60) << played.dump();
}

TEST_F(MachineAudio, APlayerLateForItsDeadlineIsCountedAndHeardAsSilenceThere) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    // 150 cycles are about 1.6 seconds against the player's 0.64, so the recording covers the late
    // cycle and the sound after it.
    ChildProcess recorder({OSTREL_MACHINE_AUDIO_PROGRAM, "record", "150"}, machine());
    ASSERT_EQ(recorder.readLine(), "recording") << recorder.readAllErrors();
    ChildProcess player({OSTREL_MACHINE_AUDIO_PROGRAM, "play", "60", "--late", "20"}, machine());
    const json played = json::parse(player.readLine(), nullptr, false);
    EXPECT_EQ(player.wait(), 0);
    ASSERT_EQ(played["start"], 0) << played.dump();

    // 50 ms is more than two whole periods of 10.67 ms past its two-period
    // deadline: those cycles are taken without its output.
    const json ended = waitFor("audio.io.ended", player.pid());
    // Two periods are 21.33 ms, so a delay of 50 ms is 28.67 ms past the deadline, or about 2.7
    // periods. At least two cycles are therefore missed; a loaded machine may add more.
    EXPECT_GE(ended["missed"].get<int>(), 2) << ended.dump();
    EXPECT_EQ(ended["uid"], programMicrophone.deviceUID);
    EXPECT_THAT(fileText(root.systemLog()),
                HasSubstr("audio: I/O of pid " + std::to_string(player.pid()) + " on " +
                          programMicrophone.deviceUID + " ended after "));

    const json recorded = json::parse(recorder.readLine(), nullptr, false);
    EXPECT_EQ(recorder.wait(), 0);
    EXPECT_EQ(recorded["other"], 0) << recorded.dump();
    // The silence of the missed cycles splits the one player's sound into at least two runs.
    EXPECT_GE(recorded["runs"].get<int>(), 2) << recorded.dump();
}

TEST_F(MachineAudio, OutputAndInputMuteSetFromAnotherProcessSilenceWhatRecordersHear) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    // One recording while a player plays: how many frames it heard played.
    auto heard = [&] {
        ChildProcess recorder({OSTREL_MACHINE_AUDIO_PROGRAM, "record", "60"}, machine());
        EXPECT_EQ(recorder.readLine(), "recording");
        EXPECT_EQ(program({"play", "40"})["calls"], 40);
        const json recorded = json::parse(recorder.readLine(), nullptr, false);
        EXPECT_EQ(recorder.wait(), 0);
        EXPECT_EQ(recorded["other"], 0) << recorded.dump();
        return recorded["delayed"].get<int>();
    };
    // Sets the mute and reads it back in a program that has ended before the next recording
    // starts, so the setting has to outlive the process that made it.
    auto mute = [&](const char* scope, int value) {
        const json answer = program({"mute", scope, std::to_string(value)});
        EXPECT_EQ(answer["set"], 0) << answer.dump();
        EXPECT_EQ(answer["get"], 0) << answer.dump();
        EXPECT_EQ(answer["value"], value) << answer.dump();
    };

    // Output mute: the mix is zeroed before the loopback stores it.
    mute("output", 1);
    EXPECT_EQ(heard(), 0);
    // Input mute: recorders get silence while the ring keeps recording.
    mute("output", 0);
    // The output mute is taken off first, so that silence in the next recording can come only from
    // the input mute.
    mute("input", 1);
    EXPECT_EQ(heard(), 0);
    mute("input", 0);
    // With both mutes off the sound is back. This also shows that the zeros above came from the
    // mutes and not from a player that was not heard at all.
    EXPECT_GT(heard(), 0);
    EXPECT_THAT(fileText(root.systemLog()),
                HasSubstr(" set the output mute of " + std::string(programMicrophone.deviceUID) + " to on"));
}

TEST_F(MachineAudio, WithoutTheAudioServerTheOutputUnitCannotSelectTheMicrophone) {
    const json played = program({"play", "1"});
    // 0 is kAudioObjectUnknown, the answer for a UID that no device has. The program still exits
    // with 0 and reports the failed selection as a status.
    EXPECT_EQ(played["microphone"], 0);
    EXPECT_NE(played["select"], 0);
}

TEST_F(MachineAudio, ASecondServerForTheSameDeviceIsRefusedAndEnds) {
    MachineAudioServer first(root);
    ASSERT_FALSE(first.waitUntilReady().is_null()) << first.process().readAllErrors();
    MachineAudioServer second(root);
    // The refused server prints no ready line; it ends with status 1 and names the pid that holds
    // the device.
    EXPECT_TRUE(second.waitUntilReady().is_null());
    EXPECT_EQ(second.process().wait(), 1);
    EXPECT_THAT(second.process().readAllErrors(),
                HasSubstr("the audio device " + std::string(programMicrophone.deviceUID) +
                          " is published by pid " + std::to_string(first.process().pid())));
    // The refusal must leave the first server's device in place.
    EXPECT_EQ(status(), R"({"camera":false,"microphone":true})");
}

TEST_F(MachineAudio, TheServerEndsWhenThePlatformServiceGoes) {
    MachineAudioServer audio(root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    // The service is ended here, not the audio server. The server has to notice by itself, and it
    // exits with 1, unlike the 0 it gives after a signal of its own.
    service.signal(SIGTERM);
    const json stopped = json::parse(audio.process().readLine(), nullptr, false);
    EXPECT_EQ(stopped["state"], "stopped");
    EXPECT_EQ(stopped["reason"], "the platform service went away");
    EXPECT_EQ(audio.process().wait(), 1);
}

// Uses no fixture, because the fixture's machine comes with a running service. The root is
// declared before the server, so it is destroyed after it and its folder is there for as long as
// the server object.
TEST(MachineAudioWithoutService, TheServerSaysItCannotReachTheService) {
    TemporaryRoot temporary;
    MachineAudioServer audio(temporary.root);
    EXPECT_TRUE(audio.waitUntilReady().is_null());
    EXPECT_EQ(audio.process().wait(), 1);
    EXPECT_THAT(audio.process().readAllErrors(),
                HasSubstr("OstrelAudioServer: No platform service at " + temporary.root.folder.string() +
                          ": start one with scripts/run --keep-running, or OstrelPlatformService --root " +
                          temporary.root.folder.string()));
}

// One malformed request and the exact error it must bring. The name becomes part of the test's
// name.
struct RefusedPublication {
    const char* name;
    json devices;
    const char* error;

    // GoogleTest finds this by argument lookup and prints the name in its messages instead of the
    // raw bytes of the struct.
    friend void PrintTo(const RefusedPublication& publication, std::ostream* out) {
        *out << publication.name;
    }
};

// No audio server is started here: the test itself sends the publication over the monitor's
// connection, so it can send what a real server would not.
class MachineAudioPublication : public MachineAudio,
                                public ::testing::WithParamInterface<RefusedPublication> {};

TEST_P(MachineAudioPublication, IsRefusedWithItsReason) {
    // The message must match in full, unlike the log checks above, which look for a part.
    const ServiceReply reply = monitor->request("audio.publish", {{"devices", GetParam().devices}});
    EXPECT_EQ(reply.status, ServiceStatus::failed);
    EXPECT_EQ(reply.error, GetParam().error);
    // The publisher's connection stays open.
    EXPECT_TRUE(monitor->request("ping").ok());
    // A refusal covers the whole request. In the case with the same UID twice the first entry
    // would do by itself, yet no device may be listed afterwards.
    EXPECT_EQ(monitor->request("audio.devices").body["devices"], json::array());
}

// Each case breaks one rule and keeps the rest valid, so its error can come only from that rule.
// GoogleTest needs the generated names to be unique and made of letters and digits, which also
// holds for the name of a new case.
INSTANTIATE_TEST_SUITE_P(
    Malformed, MachineAudioPublication,
    ::testing::Values(
        RefusedPublication{"NotAList", json::object(), "\"devices\" must be a list"},
        RefusedPublication{"NoUID", json::array({{{"name", "A"}}}), "a published audio device needs \"uid\""},
        RefusedPublication{"EmptyUID", json::array({{{"uid", ""}, {"name", "A"}}}),
                           "a published audio device needs a UID"},
        RefusedPublication{"NoName", json::array({{{"uid", "a"}}}),
                           "a published audio device needs \"name\""},
        RefusedPublication{"ZeroRate", json::array({{{"uid", "a"}, {"name", "A"}, {"sampleRate", 0}}}),
                           "\"sampleRate\" must be above 0"},
        RefusedPublication{
            "BadDirection",
            json::array({{{"uid", "a"}, {"name", "A"}, {"streams", {{{"direction", "both"}}}}}}),
            "a stream's direction is \"input\" or \"output\""},
        RefusedPublication{
            "TextInFormat",
            json::array({{{"uid", "a"},
                          {"name", "A"},
                          {"streams", {{{"direction", "input"}, {"format", {{"sampleRate", "x"}}}}}}}}),
            "format member \"sampleRate\" must be a number"},
        RefusedPublication{"SameUIDTwice",
                           json::array({{{"uid", "a"}, {"name", "A"}}, {{"uid", "a"}, {"name", "B"}}}),
                           "two audio devices with the UID a"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ostrel::platform::service::testing
