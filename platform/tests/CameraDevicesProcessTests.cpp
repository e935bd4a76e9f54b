// Camera devices across the processes of one machine: extensions publish
// their devices to the service, which withdraws them when the publishing
// process goes; applications and the bridge see exactly the published
// devices through the hardware interface, and nothing of the in-process
// world.
#include "ServiceTestSupport.hpp"

#include <Ostrel/Shared.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace ostrel::platform::service::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two IDs apart from the Ostrel camera's, so that the bridge must not report a camera when only
// these are published.
constexpr char otherDeviceUID[] = "5E1F3C9A-0B7D-4E2A-9C61-2F8B7A6D5E40";
constexpr char thirdDeviceUID[] = "5E1F3C9A-0B7D-4E2A-9C61-2F8B7A6D5E41";
// The platform's own statuses, by value: 'stop' and 'unop'.
constexpr std::int32_t notRunning = 0x73746F70;
constexpr std::int32_t permissions = 0x21686F67;     // '!hog'
constexpr std::int32_t badPropertySize = 0x2173697A; // '!siz'
constexpr std::int32_t badObject = 0x216F626A;       // '!obj'
constexpr std::int32_t unknownProperty = 0x77686F3F; // 'who?'
constexpr std::int32_t badDevice = 0x21646576;       // '!dev'

class CameraDevices : public ServiceMachineTest {
protected:
    // The same topic that the concurrency test subscribes to for device events.
    CameraDevices() : ServiceMachineTest({"cmio"}) {}

    // Runs the bridge once to its end, so each call reports the state at that moment.
    FinishedProcess status() { return runToEnd({OSTREL_RELAY_PATH, "status"}); }
    // Each call is a new application process and so a fresh view of the machine; answers from two
    // calls can be compared to see what changed. With the last argument false, unreadable output
    // gives a discarded value instead of an exception.
    json probe() {
        const FinishedProcess finished = runToEnd({OSTREL_CAMERA_DEVICE_PROGRAM, "probe"});
        EXPECT_EQ(finished.exit, 0) << finished.errors;
        return json::parse(finished.line, nullptr, false);
    }
};

// A test extension whose device list changes on command. The commands go
// through a FIFO that this side holds open for reading and writing, so
// neither side's open ever waits for the other.
class Publisher {
public:
    // The device ID is part of the FIFO's name, so publishers in one test need different first
    // IDs: a second mkfifo on the same path fails.
    Publisher(const TemporaryRoot& temporary, std::vector<std::string> machine, const std::string& deviceID,
              const std::string& name)
        : commands_(openCommands(temporary.parent() / ("commands-" + deviceID))),
          process_({OSTREL_CAMERA_DEVICE_PROGRAM, "publish", deviceID, name,
                    (temporary.parent() / ("commands-" + deviceID)).string()},
                   std::move(machine)) {}

    // Has to be read before the first command, or command() would take this line for its reply.
    bool published() { return process_.readLine() == "published"; }
    // Sends one command and waits until it was carried out.
    bool command(const std::string& line) {
        // The program reads whole lines, so without the line end it would go on waiting and never
        // answer. Sending and reading in turn keeps one reply to one command.
        const std::string text = line + "\n";
        return ::write(commands_.get(), text.data(), text.size()) == ssize_t(text.size()) &&
               process_.readLine() == "done";
    }
    ChildProcess& process() { return process_; }

private:
    static UniqueFd openCommands(const std::filesystem::path& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Close-on-exec keeps the descriptor out of the child. If the child inherited it, it would
        // hold a writer of its own FIFO and never reach the end of its commands after this side
        // closes.
        return UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    }

    // Declared before the process because members are built in this order: the FIFO must exist
    // when the program opens it. Destruction runs the other way, so the process goes first and the
    // descriptor after it.
    UniqueFd commands_;
    ChildProcess process_;
};

TEST_F(CameraDevices, TheCameraExtensionPublishesItsDeviceUntilItIsKilled) {
    ChildProcess camera({OSTREL_CAMERA_EXECUTABLE}, machine());
    // Events are matched by the pid of the publishing process, so a device published by another
    // process would not satisfy the wait.
    const json published = waitFor(protocol::camera::devicesPublished, camera.pid());
    ASSERT_FALSE(published.is_null()) << camera.readAllErrors();
    EXPECT_EQ(published["deviceIDs"], json::array({cameraDeviceUID}));
    EXPECT_THAT(fileText(root.systemLog()),
                HasSubstr("extension published \"Ostrel Camera\" (" + std::string(cameraDeviceUID) +
                          ") from pid " + std::to_string(camera.pid())));

    FinishedProcess present = status();
    // A missing microphone is an answer and not a failure: the exit code is 0 whichever devices
    // are present.
    EXPECT_EQ(present.line, R"({"camera":true,"microphone":false})");
    EXPECT_EQ(present.exit, 0);
    EXPECT_THAT(present.errors, IsEmpty());

    // SIGKILL cannot be caught, so the extension has no chance to withdraw its device. The removal
    // event has to come from the service noticing that the process is gone.
    camera.signal(SIGKILL);
    camera.wait();
    const json removed = waitFor(protocol::camera::devicesRemoved, camera.pid());
    ASSERT_FALSE(removed.is_null());
    EXPECT_EQ(removed["deviceIDs"], json::array({cameraDeviceUID}));
    EXPECT_THAT(fileText(root.systemLog()), HasSubstr("device removed: \"Ostrel Camera\""));

    // Published, but the machine has no microphone yet.
    FinishedProcess stream = runToEnd({OSTREL_RELAY_PATH, "stream"});
    EXPECT_EQ(stream.line, R"({"error":"Install and enable both Ostrel devices before starting"})");
    EXPECT_EQ(stream.exit, 1);
    EXPECT_THAT(stream.errors, IsEmpty());

    FinishedProcess gone = status();
    EXPECT_EQ(gone.line, R"({"camera":false,"microphone":false})");
    EXPECT_EQ(gone.exit, 0);
    EXPECT_THAT(gone.errors, IsEmpty());
}

// A killed service is started again, as the system restarts its daemons,
// and the machine's processes carry on without being restarted: a publisher
// publishes its device to the new service, a process that only listens is
// subscribed again and hears of it, and applications find the device under
// object IDs that the killed service never gave out.
TEST_F(CameraDevices, AfterTheServiceIsKilledAndStartedAgainPublishersAndListenersCarryOn) {
    Publisher publisher(temporary, machine(), otherDeviceUID, "Test-Camera");
    ASSERT_TRUE(publisher.published()) << publisher.process().readAllErrors();
    ChildProcess listener({OSTREL_CAMERA_DEVICE_PROGRAM, "watch", "cmio"}, machine());
    ASSERT_EQ(listener.readLine(), "watching") << listener.readAllErrors();
    const json before = probe();
    ASSERT_EQ(before["devices"].size(), 1u) << before.dump();

    service.signal(SIGKILL);
    // A child ended by a signal is reported as the negative signal number, which tells it from an
    // ordinary exit code.
    EXPECT_EQ(service.wait(), -SIGKILL);
    // Uses the same root folder, since that is how the processes of this machine find their
    // service.
    ChildProcess restarted({OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string()});
    ASSERT_THAT(restarted.readLine(), HasSubstr("\"ready\"")) << restarted.readAllErrors();

    // Once the listener is back, a change of the publisher's devices reaches it.
    std::string line;
    while (!(line = listener.readLine()).empty() && line != "reconnected") {
    }
    ASSERT_EQ(line, "reconnected") << listener.readAllErrors();
    ASSERT_TRUE(publisher.command(std::string("add ") + thirdDeviceUID + " Third-Camera"));
    bool heard = false;
    while (!heard && !(line = listener.readLine()).empty()) {
        const json event = json::parse(line, nullptr, false);
        heard = event.is_object() && event["event"] == protocol::camera::devicesPublished.name &&
                event["body"]["pid"] == publisher.process().pid() &&
                event["body"]["deviceIDs"] == json::array({otherDeviceUID, thirdDeviceUID});
    }
    EXPECT_TRUE(heard) << line;

    const json after = probe();
    ASSERT_EQ(after["devices"].size(), 2u) << after.dump();
    // Device and stream IDs go into one set because both are object IDs: a new stream must not
    // reuse an old device's ID either.
    std::set<std::uint32_t> old;
    old.insert(before["devices"][0]["id"].get<std::uint32_t>());
    for (const json& stream : before["devices"][0]["streams"])
        old.insert(stream["id"].get<std::uint32_t>());
    for (const json& device : after["devices"]) {
        EXPECT_FALSE(old.contains(device["id"].get<std::uint32_t>())) << after.dump();
        for (const json& stream : device["streams"])
            EXPECT_FALSE(old.contains(stream["id"].get<std::uint32_t>())) << after.dump();
    }
    EXPECT_EQ(after["devices"][0]["uid"], otherDeviceUID);
}

// An empty machine answers successfully with nothing: the audio device list is 0 bytes long, and
// translating the microphone's UID gives status 0 with object 0. Compare NoService, where the same
// calls fail.
TEST_F(CameraDevices, TheMachineHasNoDevicesOfTheInProcessWorld) {
    const json answers = probe();
    EXPECT_EQ(answers["devicesStatus"], 0);
    EXPECT_EQ(answers["devices"], json::array());
    EXPECT_EQ(answers["audioDevicesStatus"], 0);
    EXPECT_EQ(answers["audioDevicesSize"], 0);
    EXPECT_EQ(answers["translateStatus"], 0);
    EXPECT_EQ(answers["microphone"], 0);
    EXPECT_EQ(status().line, R"({"camera":false,"microphone":false})");
}

TEST_F(CameraDevices, ApplicationsSeeThePublishedDeviceAndItsStreams) {
    Publisher publisher(temporary, machine(), otherDeviceUID, "Test-Camera");
    ASSERT_TRUE(publisher.published()) << publisher.process().readAllErrors();
    // Waits for the service's own announcement, so the device is registered before the probe asks
    // for it.
    ASSERT_FALSE(waitFor(protocol::camera::devicesPublished, publisher.process().pid()).is_null());

    const json answers = probe();
    ASSERT_EQ(answers["devices"].size(), 1u) << answers.dump();
    const json& device = answers["devices"][0];
    EXPECT_EQ(device["uid"], otherDeviceUID);
    EXPECT_EQ(device["hasUID"], true);
    // The probe offered 4 bytes for a string reference. The size is refused, although the same
    // property is readable with the full size.
    EXPECT_EQ(device["uidInSmallBuffer"], badPropertySize);
    EXPECT_EQ(device["name"], "Test-Camera");
    EXPECT_EQ(device["model"], "Test Model");
    EXPECT_EQ(device["transport"], 0x76697274);
    // Direction is a stream property, so a device must answer that it does not know it. The object
    // form shows that this is a status and not a direction.
    EXPECT_EQ(device["direction"], json({{"status", unknownProperty}}));
    // One source (input scope) and one sink (output scope), as the bridge expects.
    ASSERT_EQ(device["input"].size(), 1u);
    ASSERT_EQ(device["output"].size(), 1u);
    ASSERT_EQ(device["streams"].size(), 2u);
    for (const json& stream : device["streams"]) {
        // The sink is recognised by its ID in the output scope, so the check does not depend on
        // the order of the stream list.
        const bool sink = stream["id"] == device["output"][0];
        // Directions are seen from the application: 0 is an output stream, which it feeds (the
        // sink), and 1 is an input stream, which it reads (the source).
        EXPECT_EQ(stream["direction"], sink ? 0 : 1);
        EXPECT_EQ(stream["name"], sink ? "Sink" : "Source");
        EXPECT_EQ(stream["directionInSmallBuffer"], json({{"status", badPropertySize}}));
        // The test extension's streams have no source to authorise a start:
        // refused; a stop of what was never started changes nothing.
        EXPECT_EQ(stream["start"], permissions);
        EXPECT_EQ(stream["stop"], 0);
        EXPECT_EQ(stream["copyQueue"], 0);
    }
    // Properties and stream starts refuse an unknown ID differently: the first with a bad object,
    // the second with a bad device.
    EXPECT_EQ(answers["unknownObject"], badObject);
    EXPECT_EQ(answers["startUnknownDevice"], badDevice);
    // Not the Ostrel camera's UID: the bridge does not take it.
    EXPECT_EQ(status().line, R"({"camera":false,"microphone":false})");
}

// Follows one provider through add, remove and stop while its process keeps running, so each
// change seen here comes from the provider and not from a lost process.
TEST_F(CameraDevices, PublicationsFollowTheProvidersDevices) {
    Publisher publisher(temporary, machine(), otherDeviceUID, "First");
    ASSERT_TRUE(publisher.published());
    const int pid = publisher.process().pid();
    ASSERT_FALSE(waitFor(protocol::camera::devicesPublished, pid).is_null());
    const json first = probe()["devices"][0];

    ASSERT_TRUE(publisher.command(std::string("add ") + thirdDeviceUID + " Second"));
    // A publication names the provider's full list, so the device that was already there appears
    // again beside the new one. A removal names only what went.
    EXPECT_EQ(waitFor(protocol::camera::devicesPublished, pid)["deviceIDs"],
              json::array({otherDeviceUID, thirdDeviceUID}));
    json devices = probe()["devices"];
    ASSERT_EQ(devices.size(), 2u);
    // Unchanged devices keep their object IDs.
    EXPECT_EQ(devices[0]["id"], first["id"]);
    // Compares the whole entries, so the stream IDs, names and recorded statuses must all be the
    // same as before the second device came.
    EXPECT_EQ(devices[0]["streams"], first["streams"]);

    ASSERT_TRUE(publisher.command(std::string("remove ") + otherDeviceUID));
    EXPECT_EQ(waitFor(protocol::camera::devicesRemoved, pid)["deviceIDs"], json::array({otherDeviceUID}));
    devices = probe()["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["uid"], thirdDeviceUID);

    // The process still runs and answers "done" after this, so stopping the service alone must
    // withdraw the remaining device.
    ASSERT_TRUE(publisher.command("stop"));
    EXPECT_EQ(waitFor(protocol::camera::devicesRemoved, pid)["deviceIDs"], json::array({thirdDeviceUID}));
    EXPECT_EQ(probe()["devices"], json::array());
}

TEST_F(CameraDevices, ADeviceIDBelongsToOneProcess) {
    Publisher publisher(temporary, machine(), otherDeviceUID, "First");
    ASSERT_TRUE(publisher.published());
    ASSERT_FALSE(waitFor(protocol::camera::devicesPublished, publisher.process().pid()).is_null());
    // Sent over the test's own connection, so it comes from another pid than the owner's. The ID
    // is the only thing wrong with it: the empty stream list is well formed.
    const json copy{
        {"devices", {{{"deviceID", otherDeviceUID}, {"name", "Copy"}, {"streams", json::array()}}}}};
    const ServiceReply refused = monitor->request(protocol::camera::publish, copy);
    EXPECT_EQ(refused.status, ServiceStatus::failed);
    EXPECT_THAT(refused.error, HasSubstr("published by pid " + std::to_string(publisher.process().pid())));
    // The refused copy must leave the owner's entry as it was, including its name.
    EXPECT_EQ(probe()["devices"][0]["name"], "First");
}

// One refused publication. The name becomes part of the test's name, so it must be unique and made
// of letters and digits; the error is only a fragment that the service's message must contain.
struct MalformedCase {
    const char* name;
    json body;
    const char* error;
};

class MalformedPublications : public CameraDevices, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedPublications, AreRefusedAndTheConnectionKeepsWorking) {
    const ServiceReply refused = monitor->request(protocol::camera::publish, GetParam().body);
    EXPECT_EQ(refused.status, ServiceStatus::failed);
    EXPECT_THAT(refused.error, HasSubstr(GetParam().error));
    // The ping uses the connection that was just refused, which shows that a bad body costs only
    // the request. The probe then shows that no part of the body was registered.
    EXPECT_TRUE(monitor->request(protocol::common::ping).ok());
    EXPECT_EQ(probe()["devices"], json::array());
}

// Valid by itself, so that in the case which lists it twice the repeated ID is the only fault.
const json goodStream{{"streamID", "S"}, {"direction", "sink"}};

// Each body breaks one rule, and the expected fragment ties the refusal to that rule. Mind the
// braces when adding a case: a list of pairs that start with text becomes an object, and one more
// pair of braces around it makes a list with that object as its element.
INSTANTIATE_TEST_SUITE_P(
    CameraDevices, MalformedPublications,
    ::testing::Values(
        MalformedCase{"NotAMap", json::array(), "a map"},
        MalformedCase{"DevicesNotAList", {{"devices", 3}}, "must be a list"},
        MalformedCase{"DeviceWithoutID", {{"devices", {{{"name", "X"}}}}}, "deviceID"},
        MalformedCase{"NameNotText", {{"devices", {{{"deviceID", "D"}, {"name", 5}}}}}, "must be text"},
        MalformedCase{"UnknownDirection",
                      {{"devices",
                        {{{"deviceID", "D"},
                          {"name", "X"},
                          {"streams", {{{"streamID", "S"}, {"direction", "sideways"}}}}}}}},
                      "direction"},
        MalformedCase{
            "TwoStreamsWithOneID",
            {{"devices", {{{"deviceID", "D"}, {"name", "X"}, {"streams", {goodStream, goodStream}}}}}},
            "two streams"},
        MalformedCase{"TwoDevicesWithOneID",
                      {{"devices", {{{"deviceID", "D"}, {"name", "X"}}, {{"deviceID", "D"}, {"name", "Y"}}}}},
                      "two devices"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a running service every call fails with the platform's own status,
// the bridge reports no devices and writes nothing to standard error.
class NoService : public ::testing::Test {
protected:
    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;

    // Makes the log folder itself and limits the root to its owner, then starts the program with
    // the root in its environment. No service is started, so the program finds a machine where
    // nothing answers.
    ChildProcess start(const char* program, const char* argument) {
        std::filesystem::create_directories(root.logs());
        ::chmod(root.folder.c_str(), 0700);
        return ChildProcess({program, argument}, {"OSTREL_PLATFORM_ROOT=" + root.folder.string()});
    }
};

TEST_F(NoService, HardwareCallsFailWithThePlatformsNotRunningStatus) {
    ChildProcess probe = start(OSTREL_CAMERA_DEVICE_PROGRAM, "probe");
    // The output is read before the wait, so the program cannot be stuck writing to a full pipe
    // while this side waits for its end.
    const json answers = json::parse(probe.readLine(), nullptr, false);
    // The probe still succeeds as a program: the failed calls are recorded in its line, and the
    // device list is empty, so no device is asked about.
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(answers["devicesStatus"], notRunning);
    EXPECT_EQ(answers["unknownObject"], notRunning);
    EXPECT_EQ(answers["startUnknownDevice"], notRunning);
    EXPECT_EQ(answers["audioDevicesStatus"], notRunning);
    EXPECT_EQ(answers["translateStatus"], notRunning);
}

TEST_F(NoService, StatusReportsNoDevicesAndNamesTheRootInTheSystemLog) {
    ChildProcess relay = start(OSTREL_RELAY_PATH, "status");
    EXPECT_EQ(relay.readLine(), R"({"camera":false,"microphone":false})");
    // An empty second line means the output has ended: the bridge prints its one JSON line and
    // nothing more.
    EXPECT_EQ(relay.readLine(), "");
    EXPECT_THAT(relay.readAllErrors(), IsEmpty());
    EXPECT_EQ(relay.wait(), 0);
    // With standard error empty, the system log is the only place checked here that tells an
    // unreachable service from a machine without devices, and it must name the root that was
    // tried.
    EXPECT_THAT(fileText(root.systemLog()),
                HasSubstr("cannot reach the platform service of the machine at " + root.folder.string()));
}

TEST_F(NoService, StreamEndsWithTheMissingDevicesError) {
    ChildProcess relay = start(OSTREL_RELAY_PATH, "stream");
    // The same line and exit code as on a running machine without the devices, so a caller handles
    // both cases alike. Unlike "status", which ends with 0, "stream" ends with 1.
    EXPECT_EQ(relay.readLine(), R"({"error":"Install and enable both Ostrel devices before starting"})");
    EXPECT_THAT(relay.readAllErrors(), IsEmpty());
    EXPECT_EQ(relay.wait(), 1);
}

} // namespace
} // namespace ostrel::platform::service::testing
