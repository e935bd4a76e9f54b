// The camera across the processes of one machine, as a conferencing
// application sees it: the platform service, the audio server with the
// built plug-in (the bridge needs both devices), the camera extension
// launched by activation, `OstrelRelay stream` fed by the packet generator,
// and OstrelViewer reading "Ostrel Camera". What the frames carry (hashes,
// stamps, presentation times) is checked, never how long anything took.
// Whenever the viewer sees black, the machine's system log says why.
#include "MachineAudioTestSupport.hpp"
#include "MachineTestSupport.hpp"
#include "SigningTestSupport.hpp"

#include <CameraDiagnosis.hpp>

#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace ostrel::platform::service::testing {
namespace {

namespace fs = std::filesystem;
using control::BlackCameraFinding;
using control::BlackCameraReason;
using nlohmann::json;
using ::testing::HasSubstr;

// What CMIODeviceStartStream returns when the extension does not authorise
// the process: kCMIODevicePermissionsError ('!hog').
constexpr char refusedStart[] = "Start camera input (560492391)";
constexpr std::int64_t framePeriod = 1'000'000'000 / 30;

// The inodes of the surfaces (IOSurface memfds) a process has mapped.
std::set<std::string> mappedSurfaces(int pid) {
    std::set<std::string> inodes;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/memfd:IOSurface") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string range, mode, offset, device, inode;
        fields >> range >> mode >> offset >> device >> inode;
        inodes.insert(inode);
    }
    return inodes;
}

using machinetesting::jsonLines;

std::size_t descriptorCount(int pid) {
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// VmRSS of a process, in bytes.
std::uint64_t residentBytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The newest stamped sequence in a viewer's frames log so far (it flushes
// the log each second, just after its line of that second).
std::uint64_t newestSequence(const fs::path& framesLog) {
    std::uint64_t newest = 0;
    for (const json& frame : jsonLines(framesLog))
        if (frame["sequence"].is_number())
            newest = std::max(newest, frame["sequence"].get<std::uint64_t>());
    return newest;
}

// The distinct stamped sequences a viewer received.
std::set<std::uint64_t> sequencesIn(const fs::path& framesLog) {
    std::set<std::uint64_t> sequences;
    for (const json& frame : jsonLines(framesLog))
        if (frame["sequence"].is_number())
            sequences.insert(frame["sequence"].get<std::uint64_t>());
    return sequences;
}

class CameraMachine : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(BUILT_APP, app, fs::copy_options::recursive);
        ostrel::platform::testing::enterMachine(root.folder);
        ::setenv("OSTREL_PLATFORM_MAIN_BUNDLE", app.c_str(), 1);
        ASSERT_THAT(service.readLine(), HasSubstr("\"ready\"")) << service.readAllErrors();
        watcher = connectTo(root);
        ASSERT_TRUE(watcher);
        events.attach(*watcher);
        ASSERT_TRUE(watcher->request(protocol::common::subscribe, {{"topics", {"cmio", "log"}}}).ok());
        // Installed once the service made the root private to this user.
        audio = std::make_unique<MachineAudioServer>(root);
        ASSERT_FALSE(audio->waitUntilReady().is_null()) << audio->process().readAllErrors();
        activateCamera();
    }
    void TearDown() override {
        ostrel::platform::testing::leaveMachine();
        ::unsetenv("OSTREL_PLATFORM_MAIN_BUNDLE");
    }

    void activateCamera() {
        ASSERT_EQ(machinetesting::activateCameraExtension(queue.get(), failureBound), "completed");
        const auto published = events.waitFor(protocol::camera::devicesPublished);
        ASSERT_TRUE(published);
        extensionPid = published->body.value("pid", 0);
    }

    std::vector<std::string> machine() const { return {"OSTREL_PLATFORM_ROOT=" + root.folder.string()}; }

    std::unique_ptr<ChildProcess> startViewer(const std::string& name,
                                              const std::vector<std::string>& options = {}) {
        std::vector<std::string> command{OSTREL_VIEWER_PATH, "--frames-log",
                                         (temporary.parent() / name).string(), "--hold", "4"};
        command.insert(command.end(), options.begin(), options.end());
        return std::make_unique<ChildProcess>(command, machine());
    }

    // `OstrelRelay stream` (the signed one of the app, or `copy`), fed
    // through a FIFO by the generator for `seconds` of paced frames, with
    // the generator's `options` besides. With `holdOpen` the pipe stays open
    // after the last frame, so the bridge goes on running with nothing fresh
    // to send.
    struct Bridge {
        std::unique_ptr<ChildProcess> generator;
        std::unique_ptr<ChildProcess> relay; // its pid is the bridge's
    };
    Bridge startBridge(const std::string& name, const std::string& seconds, std::string copy = {},
                       bool holdOpen = false, const std::string& options = {}) {
        const fs::path fifo = temporary.parent() / ("feed-" + name);
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const auto commands = machinetesting::fedBridgeCommands(
            std::string(OSTREL_GENERATOR_PATH) + " --pace --seconds " + seconds + " --hashes " +
                (temporary.parent() / (name + ".jsonl")).string() + (options.empty() ? "" : " " + options),
            fifo, copy.empty() ? relayInApp() : copy,
            holdOpen ? machinetesting::FeedEnd::holdOpen : machinetesting::FeedEnd::closes);
        Bridge bridge;
        bridge.generator = std::make_unique<ChildProcess>(commands.generator);
        bridge.relay = std::make_unique<ChildProcess>(commands.relay, machine());
        return bridge;
    }
    std::string relayInApp() const { return (app / "Contents/MacOS/OstrelRelay").string(); }

    // Reads the bridge's lines until a video frame's acknowledgement says `accepted`.
    static bool ackSeen(Bridge& bridge, bool accepted) {
        for (std::string line; !(line = bridge.relay->readLine()).empty();) {
            const json ack = json::parse(line, nullptr, false);
            if (ack.is_object() && ack.value("ack", 0) == 1 && ack.value("accepted", !accepted) == accepted)
                return true;
        }
        return false;
    }

    // Reads the viewer's per-second lines until one shows `wanted`.
    static bool secondWith(ChildProcess& viewer, const std::function<bool(const json&)>& wanted) {
        for (std::string line; !(line = viewer.readLine()).empty();) {
            const json second = json::parse(line, nullptr, false);
            if (second.is_object() && !second.contains("summary") && wanted(second))
                return true;
        }
        return false;
    }
    static bool onlyBlack(const json& second) {
        return second.value("frames", 0) > 0 && second.value("black", -1) == second.value("frames", 0);
    }
    static bool someProgram(const json& second) {
        return second.value("black", 0) < second.value("frames", 0);
    }

    // Ends the viewer with SIGTERM; its summary line.
    static json finish(ChildProcess& viewer) {
        viewer.signal(SIGTERM);
        for (std::string line; !(line = viewer.readLine()).empty();) {
            const json parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("summary", false)) {
                EXPECT_EQ(viewer.wait(), 0);
                return parsed;
            }
        }
        ADD_FAILURE() << "the viewer gave no summary";
        return json();
    }

    // Bytes the service has read and written on every connection so far.
    std::uint64_t serviceTraffic() const {
        const json traffic = watcher->request(protocol::common::ping).body.value("traffic", json::object());
        return traffic.value("received", std::uint64_t(0)) + traffic.value("sent", std::uint64_t(0));
    }

    bool logSays(const std::string& text) { return events.waitFor("log", "line", text).has_value(); }

    // Waits until the system log file holds `text`: the lines an extension's
    // process writes there do not pass through the service.
    bool systemLogHas(const std::string& text) const {
        const int changes = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(changes, root.systemLog().c_str(), IN_MODIFY);
        const auto deadline = std::chrono::steady_clock::now() + failureBound;
        bool found = false;
        for (;;) {
            std::stringstream log;
            log << std::ifstream(root.systemLog()).rdbuf();
            found = log.str().find(text) != std::string::npos;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd changed{changes, POLLIN, 0};
            if (found || left.count() <= 0 || ::poll(&changed, 1, static_cast<int>(left.count())) <= 0)
                break;
            char drained[4096];
            [[maybe_unused]] const ssize_t ignored = ::read(changes, drained, sizeof drained);
        }
        ::close(changes);
        return found;
    }

    // The reasons the log gives for a black camera, most likely first.
    std::vector<BlackCameraFinding> reasons() const {
        std::ifstream log(root.systemLog());
        return control::diagnoseBlackCamera(log, cameraDeviceName).findings;
    }
    BlackCameraFinding firstReason() const {
        const auto all = reasons();
        return all.empty() ? BlackCameraFinding{BlackCameraReason::noFeeder, "no reason", -1} : all.front();
    }
    static constexpr char cameraDeviceName[] = "Ostrel Camera";

    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    const fs::path app = temporary.parent() / "Ostrel.app";
    ChildProcess service{
        {OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string(), "--trust", BUILD_ANCHOR},
        {"OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS=1"}};
    EventRecorder events;
    std::unique_ptr<ServiceConnection> watcher;
    std::unique_ptr<MachineAudioServer> audio;
    machinetesting::SerialQueue queue{"com.ostrel.test.activation"};
    int extensionPid = 0;
};

TEST_F(CameraMachine, TheViewerSeesExactlyTheFramesTheHostWroteThenBlack) {
    auto viewer = startViewer("frames.jsonl");
    ASSERT_TRUE(secondWith(*viewer, onlyBlack)); // black before the first frame
    EXPECT_EQ(firstReason().reason, BlackCameraReason::noFeeder) << firstReason().text;
    auto bridge = startBridge("hashes", "4", {}, true);
    ASSERT_TRUE(ackSeen(bridge, true)) << bridge.relay->readAllErrors();
    ASSERT_TRUE(secondWith(*viewer, someProgram));
    // No pixel is copied between processes: the viewer holds the very
    // surfaces the bridge wrote (it keeps its last four frames), and the
    // service passes surfaces on without mapping any.
    std::set<std::string> shared;
    const auto bridgeSurfaces = mappedSurfaces(bridge.relay->pid());
    for (const auto& inode : mappedSurfaces(viewer->pid()))
        if (bridgeSurfaces.contains(inode))
            shared.insert(inode);
    EXPECT_FALSE(shared.empty());
    EXPECT_TRUE(mappedSurfaces(service.pid()).empty());
    // Whatever else the processes pass each other goes through the service's
    // sockets, and it counts every byte: over frames that reach the viewer,
    // far less than one frame's pixels, so none were copied on the way.
    const std::uint64_t trafficBefore = serviceTraffic();
    int delivered = 0;
    ASSERT_TRUE(secondWith(*viewer, [&](const json& second) {
        delivered += second.value("frames", 0) - second.value("black", 0);
        return delivered >= 20;
    }));
    const std::uint64_t moved = serviceTraffic() - trafficBefore;
    EXPECT_LT(moved, ostrel::programVideoFormat.frameBytes())
        << moved << " bytes through the service for " << delivered << " frames delivered";
    std::cout << "through the service: " << moved / delivered << " bytes per frame delivered\n";
    ASSERT_TRUE(secondWith(*viewer, onlyBlack)); // black again once the newest frame is stale
    // The bridge still runs and still holds the sink, but sends nothing fresh.
    ASSERT_TRUE(systemLogHas("fed by pid " + std::to_string(bridge.relay->pid()) + " has had no new frame"));
    EXPECT_EQ(firstReason().reason, BlackCameraReason::staleFrames) << firstReason().text;
    EXPECT_EQ(firstReason().pid, bridge.relay->pid());
    const json summary = finish(*viewer);
    EXPECT_EQ(summary["changedAfterReceipt"], 0);

    std::map<std::uint64_t, json> written;
    for (json& frame : jsonLines(temporary.parent() / "hashes.jsonl"))
        written[frame["sequence"].get<std::uint64_t>()] = frame;
    ASSERT_GE(written.size(), 50u);
    const std::vector<json> received = jsonLines(temporary.parent() / "frames.jsonl");
    std::int64_t previousTime = 0;
    std::uint64_t previousSequence = 0, programFrames = 0;
    std::int64_t lastFirstDelivery = 0, firstBlackAfter = 0;
    for (const json& frame : received) {
        const auto presentation = frame["presentationTime"].get<std::int64_t>();
        EXPECT_GT(presentation, previousTime) << frame.dump();
        previousTime = presentation;
        if (frame["black"].get<bool>()) {
            if (programFrames > 0 && firstBlackAfter == 0)
                firstBlackAfter = presentation;
            continue;
        }
        ++programFrames;
        EXPECT_EQ(firstBlackAfter, 0) << "a program frame after black: " << frame.dump();
        ASSERT_TRUE(frame["sequence"].is_number()) << frame.dump();
        const auto sequence = frame["sequence"].get<std::uint64_t>();
        ASSERT_TRUE(written.contains(sequence)) << frame.dump();
        EXPECT_EQ(frame["hash"], written[sequence]["hash"]) << frame.dump();
        EXPECT_GE(sequence, previousSequence) << frame.dump();
        // Never a frame from the future: written before it was delivered.
        EXPECT_LT(written[sequence]["hostTime"].get<std::int64_t>(),
                  frame["deliveryTime"].get<std::int64_t>());
        if (sequence != previousSequence)
            lastFirstDelivery = presentation;
        previousSequence = sequence;
    }
    EXPECT_GE(programFrames, 30u);
    // The newest frame is repeated for half a second by presentation time, then black.
    ASSERT_GT(firstBlackAfter, 0);
    EXPECT_GT(firstBlackAfter - lastFirstDelivery, 500'000'000 - 2 * framePeriod);
    EXPECT_LE(firstBlackAfter - lastFirstDelivery, 500'000'000 + framePeriod);
}

// A host's own frames carry no stamp: the viewer tells new pictures from the
// camera's repeats by their hashes, and gives no latency it cannot measure.
TEST_F(CameraMachine, TheViewerCountsAHostsOwnFramesByTheirHashes) {
    auto viewer = startViewer("foreign.jsonl");
    ASSERT_TRUE(secondWith(*viewer, onlyBlack));
    auto bridge = startBridge("unstamped", "4", {}, true, "--unstamped");
    ASSERT_TRUE(ackSeen(bridge, true)) << bridge.relay->readAllErrors();
    ASSERT_TRUE(secondWith(*viewer, someProgram));
    ASSERT_TRUE(secondWith(*viewer, onlyBlack)); // the program is over
    const json summary = finish(*viewer);

    std::set<std::string> written;
    for (const json& frame : jsonLines(temporary.parent() / "unstamped.jsonl"))
        written.insert(frame["hash"].get<std::string>());
    std::uint64_t program = 0, newPictures = 0;
    std::string lastPicture;
    for (const json& frame : jsonLines(temporary.parent() / "foreign.jsonl")) {
        EXPECT_EQ(frame["delivery"], "unstamped") << frame.dump();
        EXPECT_TRUE(frame["sequence"].is_null()) << frame.dump();
        if (frame["black"].get<bool>()) {
            EXPECT_FALSE(frame["distinct"].get<bool>()) << frame.dump();
            continue;
        }
        ++program;
        const auto hash = frame["hash"].get<std::string>();
        EXPECT_TRUE(written.contains(hash)) << "a picture the host never wrote: " << frame.dump();
        // New exactly when it differs from the picture before it.
        EXPECT_EQ(frame["distinct"].get<bool>(), hash != lastPicture) << frame.dump();
        newPictures += hash != lastPicture ? 1 : 0;
        lastPicture = hash;
    }
    EXPECT_GE(newPictures, 30u);
    EXPECT_EQ(summary["distinctFrames"], newPictures) << summary.dump();
    EXPECT_EQ(summary["frames"].get<std::uint64_t>() - summary["black"].get<std::uint64_t>(), program);
    EXPECT_EQ(summary["stampedFrames"], 0) << summary.dump();
    EXPECT_EQ(summary["distinctStampedFrames"], 0) << summary.dump();
    EXPECT_TRUE(summary["latencyMs"].is_null()) << summary.dump();
    EXPECT_FALSE(summary["deliveryDelayMs"].is_null()) << summary.dump();
}

// Reads a FIFO's contents until its writer closes it, within the failure
// bound; false when no writer wrote and closed within it.
bool drainFifo(const fs::path& fifo) {
    // Non-blocking, so a writer that never comes cannot hang the test; read
    // only once poll reports data, so an empty read means the writer closed.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + failureBound;
    bool closed = false;
    while (!closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{reader, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char bytes[65536];
        const ssize_t count = ::read(reader, bytes, sizeof bytes);
        closed = count == 0;
        if (count < 0 && errno != EAGAIN)
            break;
    }
    ::close(reader);
    return closed;
}

// Viewers of one camera side by side, two of them writing a snapshot of
// every 2nd frame: they skip the snapshots their writer cannot take at once
// and so take the frames at the camera's rate, as the one without snapshots
// does. One writer is held up by its first file, a FIFO nobody reads until
// the end (as a stalled disk would hold it); waiting for it would stop that
// viewer's intake altogether. Compared over the stamped frames all saw, by
// count.
TEST_F(CameraMachine, SnapshotsDoNotHoldAViewerBack) {
    const struct {
        std::string name;
        bool heldUp;
    } snapshotters[] = {{"snapshots", false}, {"held-up snapshots", true}};
    struct Snapshotting {
        fs::path folder;
        std::unique_ptr<ChildProcess> viewer;
        json summary;
    };
    std::vector<Snapshotting> viewers;
    for (const auto& given : snapshotters) {
        const fs::path folder = temporary.parent() / given.name;
        fs::create_directories(folder);
        // The first frame due is the 2nd received.
        if (given.heldUp) {
            ASSERT_EQ(::mkfifo((folder / "frame-2.png").c_str(), 0600), 0);
        }
        viewers.push_back(
            {folder,
             startViewer(given.name + ".jsonl", {"--snapshot-every", "2", "--snapshots", folder.string()}),
             {}});
    }
    auto plain = startViewer("plain.jsonl");
    std::vector<ChildProcess*> all{plain.get()};
    for (const Snapshotting& snapshotting : viewers)
        all.push_back(snapshotting.viewer.get());
    for (ChildProcess* viewer : all)
        ASSERT_TRUE(secondWith(*viewer, onlyBlack));
    auto bridge = startBridge("paced", "6", {}, true);
    ASSERT_TRUE(ackSeen(bridge, true)) << bridge.relay->readAllErrors();
    for (ChildProcess* viewer : all) {
        ASSERT_TRUE(secondWith(*viewer, someProgram));
        ASSERT_TRUE(secondWith(*viewer, onlyBlack)); // the program is over
    }
    // The held-up writer may go on now, so that its viewer can end.
    for (std::size_t n = 0; n < viewers.size(); ++n)
        if (snapshotters[n].heldUp) {
            ASSERT_TRUE(drainFifo(viewers[n].folder / "frame-2.png"));
        }
    for (Snapshotting& snapshotting : viewers)
        snapshotting.summary = finish(*snapshotting.viewer);
    const json plainSummary = finish(*plain);
    EXPECT_EQ(plainSummary["snapshotsWritten"], 0);
    EXPECT_EQ(plainSummary["snapshotsSkipped"], 0);

    // The sequences of the program frames a viewer received, repeats included.
    auto programFrames = [&](const std::string& name) {
        std::vector<std::uint64_t> sequences;
        for (const json& frame : jsonLines(temporary.parent() / name))
            if (frame["sequence"].is_number())
                sequences.push_back(frame["sequence"].get<std::uint64_t>());
        return sequences;
    };
    std::vector<std::vector<std::uint64_t>> received{programFrames("plain.jsonl")};
    for (const auto& given : snapshotters)
        received.push_back(programFrames(given.name + ".jsonl"));
    // From the first frame all saw to the last all saw.
    std::uint64_t from = 0, to = std::numeric_limits<std::uint64_t>::max();
    for (const auto& sequences : received) {
        ASSERT_FALSE(sequences.empty());
        from = std::max(from, *std::min_element(sequences.begin(), sequences.end()));
        to = std::min(to, *std::max_element(sequences.begin(), sequences.end()));
    }
    ASSERT_GE(to, from + 60) << "at least two seconds of frames seen by all";
    auto within = [&](const std::vector<std::uint64_t>& sequences) {
        return static_cast<double>(
            std::count_if(sequences.begin(), sequences.end(),
                          [&](std::uint64_t sequence) { return sequence >= from && sequence <= to; }));
    };
    for (std::size_t n = 0; n < viewers.size(); ++n) {
        SCOPED_TRACE(snapshotters[n].name);
        EXPECT_GE(within(received[n + 1]), 0.95 * within(received[0]))
            << within(received[n + 1]) << " frames with snapshots, " << within(received[0])
            << " without, sequences " << from << " to " << to;
        // Every 2nd frame was due for a snapshot: each was written or skipped.
        const json& summary = viewers[n].summary;
        const auto written = summary["snapshotsWritten"].get<std::uint64_t>();
        const auto skipped = summary["snapshotsSkipped"].get<std::uint64_t>();
        EXPECT_EQ(written + skipped, summary["frames"].get<std::uint64_t>() / 2) << summary.dump();
        EXPECT_EQ(static_cast<std::uint64_t>(std::distance(fs::directory_iterator(viewers[n].folder), {})),
                  written);
        if (snapshotters[n].heldUp) {
            // Held up: the rest of the program's snapshots were skipped.
            // Once let go it writes those due later (the black frames
            // until it ends), so only a floor holds for what it wrote.
            EXPECT_GE(written, 2u) << summary.dump();
            EXPECT_GT(skipped, 0u) << summary.dump();
        } else {
            EXPECT_GT(written, 1u) << summary.dump();
        }
    }
}

TEST_F(CameraMachine, OneBridgeFeedsTheCameraAndTheNextIsAdmittedOnceItIsGone) {
    auto viewer = startViewer("frames.jsonl");
    ASSERT_TRUE(secondWith(*viewer, onlyBlack));

    // Copies of the bridge that are not the signed bridge are refused, and
    // readers go on seeing black.
    const fs::path unsignedCopy = temporary.parent() / "unsigned" / "OstrelRelay";
    const fs::path tamperedCopy = temporary.parent() / "tampered" / "OstrelRelay";
    fs::create_directories(unsignedCopy.parent_path());
    fs::create_directories(tamperedCopy.parent_path());
    fs::copy_file(relayInApp(), tamperedCopy);
    {
        std::fstream bytes(tamperedCopy, std::ios::in | std::ios::out | std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(bytes)), {});
        const auto text = all.find("Ostrel camera input is unavailable");
        ASSERT_NE(text, std::string::npos);
        bytes.seekp(static_cast<std::streamoff>(text));
        bytes.put('0'); // a message the run never shows: the copy still runs
    }
    {
        // The signature travels behind the image: cutting it off leaves an unsigned copy.
        std::ifstream in(relayInApp(), std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        const auto trailer = all.rfind("OSTRLSIG");
        ASSERT_NE(trailer, std::string::npos);
        std::ofstream(unsignedCopy, std::ios::binary) << all.substr(0, trailer > 64 ? trailer - 64 : 0);
    }
    fs::permissions(unsignedCopy, fs::perms::owner_all);
    // Signed as the bridge, but by an authority this machine does not trust.
    const fs::path strangersCopy = temporary.parent() / "strangers" / "OstrelRelay";
    signing_test::copyExecutable(relayInApp(), strangersCopy);
    const auto strangers = signing_test::makeAuthority(temporary.parent(), "strangers", "STRANGERS1");
    signing_test::sign(strangersCopy, relaySigningIdentifier, strangers.team);
    // Signed as the bridge for the app's team under the machine's own
    // anchor, by a certificate that anchor issued for servers, not for code.
    const fs::path serversCopy = temporary.parent() / "servers" / "OstrelRelay";
    signing_test::copyExecutable(relayInApp(), serversCopy);
    signing_test::sign(serversCopy, relaySigningIdentifier,
                       signing_test::issueCertificate({BUILD_ANCHOR, BUILD_ANCHOR_KEY}, TEAM_IDENTIFIER,
                                                      "serverAuth", temporary.parent(), "servers"));
    // The service knows no valid signature of the first two: the extension
    // refuses them on their signing identifier alone.
    const std::pair<fs::path, BlackCameraReason> refusals[] = {
        {tamperedCopy, BlackCameraReason::refusedBeforeCodeSigning},
        {unsignedCopy, BlackCameraReason::refusedBeforeCodeSigning},
        {strangersCopy, BlackCameraReason::refusedByCodeSigning},
        {serversCopy, BlackCameraReason::refusedByCodeSigning},
    };
    for (const auto& [copy, reason] : refusals) {
        auto refused = startBridge(copy.parent_path().filename().string(), "1", copy.string());
        const json error = json::parse(refused.relay->readLine(), nullptr, false);
        EXPECT_THAT(error.value("error", ""), HasSubstr(refusedStart))
            << copy << refused.relay->readAllErrors();
        EXPECT_EQ(refused.relay->wait(), 1);
        // Written by the extension's framework before its answer reached the bridge.
        EXPECT_EQ(firstReason().reason, reason) << copy << ": " << firstReason().text;
        EXPECT_EQ(firstReason().pid, refused.relay->pid()) << copy;
    }
    EXPECT_THAT(firstReason().text, HasSubstr("SecCodeCheckValidity"));
    EXPECT_TRUE(secondWith(*viewer, onlyBlack));

    auto first = startBridge("first", "60");
    ASSERT_TRUE(ackSeen(first, true)) << first.relay->readAllErrors();
    ASSERT_TRUE(secondWith(*viewer, someProgram));
    // While one bridge feeds the camera, a second is refused at the start.
    auto second = startBridge("second", "1");
    const json error = json::parse(second.relay->readLine(), nullptr, false);
    EXPECT_THAT(error.value("error", ""), HasSubstr(refusedStart));
    EXPECT_EQ(second.relay->wait(), 1);
    // Listed whatever else the log tells of the first one at this moment.
    const auto held = reasons();
    const auto found = std::find_if(held.begin(), held.end(), [](const BlackCameraFinding& finding) {
        return finding.reason == BlackCameraReason::heldByAnotherFeeder;
    });
    ASSERT_NE(found, held.end());
    EXPECT_EQ(found->pid, second.relay->pid());
    EXPECT_THAT(found->text, HasSubstr("another feeder, pid " + std::to_string(first.relay->pid())));
    EXPECT_TRUE(ackSeen(first, true));

    // Killed mid-stream: once the platform has seen it go, the next bridge
    // is admitted on its first try.
    const int firstPid = first.relay->pid();
    first.relay->signal(SIGKILL);
    EXPECT_EQ(first.relay->wait(), -SIGKILL);
    ASSERT_TRUE(logSays("pid " + std::to_string(firstPid) + " ended"));
    auto third = startBridge("third", "60");
    ASSERT_TRUE(ackSeen(third, true)) << third.relay->readAllErrors();
    finish(*viewer);
}

TEST_F(CameraMachine, AfterTheExtensionRestartsReadersAndANewBridgeCarryOn) {
    auto viewer = startViewer("frames.jsonl");
    auto bridge = startBridge("before", "60");
    ASSERT_TRUE(ackSeen(bridge, true)) << bridge.relay->readAllErrors();
    ASSERT_TRUE(secondWith(*viewer, someProgram));
    const json before = watcher->request(protocol::camera::devices).body["devices"];

    ASSERT_EQ(::kill(extensionPid, SIGKILL), 0);
    const auto removed = events.waitFor(protocol::camera::devicesRemoved);
    ASSERT_TRUE(removed);
    const auto published = events.waitFor(protocol::camera::devicesPublished);
    ASSERT_TRUE(published);
    EXPECT_NE(published->body.value("pid", 0), extensionPid);
    // The same device and stream IDs as before (new object IDs).
    const json after = watcher->request(protocol::camera::devices).body["devices"];
    ASSERT_EQ(after.size(), 1u);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(after[0]["deviceID"], before[0]["deviceID"]);
    ASSERT_EQ(after[0]["streams"].size(), before[0]["streams"].size());
    for (std::size_t i = 0; i < after[0]["streams"].size(); ++i)
        EXPECT_EQ(after[0]["streams"][i]["streamID"], before[0]["streams"][i]["streamID"]);

    // The bridge from before feeds a camera that is gone: its frames are no longer taken.
    EXPECT_TRUE(ackSeen(bridge, false));
    EXPECT_EQ(firstReason().reason, BlackCameraReason::extensionRestarted) << firstReason().text;
    EXPECT_EQ(firstReason().pid, bridge.relay->pid());
    // The viewer opens the camera again and sees black until a new bridge feeds it.
    ASSERT_TRUE(secondWith(*viewer, onlyBlack));
    auto next = startBridge("after", "60");
    ASSERT_TRUE(ackSeen(next, true)) << next.relay->readAllErrors();
    ASSERT_TRUE(secondWith(*viewer, someProgram));
    const json summary = finish(*viewer);
    EXPECT_GE(summary.value("deviceRestarts", 0), 1);
    EXPECT_EQ(summary["changedAfterReceipt"], 0);
}

// The platform service killed under a streaming machine and started again on
// the same root, as the system restarts its daemons: the extension ends
// with it and the new service launches it again, the audio server publishes
// its microphone to the new service, and the viewer, never restarted, finds
// the camera again under its new IDs. The bridge from before feeds a sink
// that is gone (its acknowledgements turn false) and, as a host's
// supervision does, a new bridge is started: the viewer shows its frames.
TEST_F(CameraMachine, AfterTheServiceRestartsTheViewerShowsTheHostAgain) {
    auto viewer = startViewer("frames.jsonl");
    auto bridge = startBridge("before", "60");
    ASSERT_TRUE(ackSeen(bridge, true)) << bridge.relay->readAllErrors();
    ASSERT_TRUE(secondWith(*viewer, someProgram));

    service.signal(SIGKILL);
    ASSERT_EQ(service.wait(), -SIGKILL);
    const auto killedAt = std::chrono::steady_clock::now().time_since_epoch();
    ChildProcess restarted{{OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string()},
                           {"OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS=1"}};
    ASSERT_THAT(restarted.readLine(), HasSubstr("\"ready\"")) << restarted.readAllErrors();
    auto newWatcher = connectTo(root);
    ASSERT_TRUE(newWatcher);
    EventRecorder newEvents;
    newEvents.attach(*newWatcher);
    ASSERT_TRUE(newWatcher->request(protocol::common::subscribe, {{"topics", {"cmio", "audio"}}}).ok());
    // Subscribed after the service started: the relaunched extension may have published already.
    if (newWatcher->request(protocol::camera::devices).body.value("devices", json::array()).empty()) {
        ASSERT_TRUE(newEvents.waitFor(protocol::camera::devicesPublished));
    }
    const json republished = json::parse(audio->process().readLine(), nullptr, false);
    EXPECT_EQ(republished.value("state", ""), "republished") << republished.dump();
    EXPECT_EQ(republished.value("pid", 0), audio->process().pid());

    EXPECT_TRUE(ackSeen(bridge, false));
    // The host's supervision ends that run and starts a new one.
    bridge.relay->signal(SIGTERM);
    bridge.relay->wait();
    auto next = startBridge("after", "60");
    ASSERT_TRUE(ackSeen(next, true)) << next.relay->readAllErrors();
    ASSERT_TRUE(secondWith(*viewer, someProgram));
    const int viewerPid = viewer->pid();
    const json summary = finish(*viewer);
    EXPECT_GE(summary.value("deviceRestarts", 0), 1);
    EXPECT_EQ(summary["changedAfterReceipt"], 0);
    EXPECT_EQ(viewer->pid(), viewerPid);

    // Frames delivered after the kill are the new bridge's, pixel for pixel.
    std::map<std::uint64_t, json> written;
    for (json& frame : jsonLines(temporary.parent() / "after.jsonl"))
        written[frame["sequence"].get<std::uint64_t>()] = frame;
    const auto killed = std::chrono::duration_cast<std::chrono::nanoseconds>(killedAt).count();
    std::uint64_t programAfter = 0;
    for (const json& frame : jsonLines(temporary.parent() / "frames.jsonl")) {
        if (frame["black"].get<bool>() || frame["deliveryTime"].get<std::int64_t>() <= killed)
            continue;
        ++programAfter;
        ASSERT_TRUE(frame["sequence"].is_number()) << frame.dump();
        const auto sequence = frame["sequence"].get<std::uint64_t>();
        ASSERT_TRUE(written.contains(sequence)) << frame.dump();
        EXPECT_EQ(frame["hash"], written[sequence]["hash"]) << frame.dump();
        EXPECT_LT(written[sequence]["hostTime"].get<std::int64_t>(),
                  frame["deliveryTime"].get<std::int64_t>());
    }
    EXPECT_GT(programAfter, 0u);
}

// A reader that stops reading (SIGSTOP, as a debugger or a hung
// application would stop it) beside one that reads, in three windows placed
// by the frames' sequence numbers: both reading, one stopped, both reading
// again. The running reader takes about the same share of the host's frames in
// the first two, the bridge has every frame accepted, and what the service
// keeps for the stopped one stays within its bound: at most 8 surfaces in
// flight to it (so the bridge's pool grows by at most that) and its queue
// below the 16 MiB that would cut it off. Once let go it reads again.
TEST_F(CameraMachine, AStoppedReaderCostsTheBridgeAndTheOtherReaderNothing) {
    constexpr std::size_t holdLimit = 8; // the service's per-reader limit of surfaces in flight
    constexpr std::uint64_t queueLimit = 16u << 20;
    auto running = startViewer("running.jsonl");
    auto stopped = startViewer("stopped.jsonl");
    ASSERT_TRUE(secondWith(*running, onlyBlack));
    ASSERT_TRUE(secondWith(*stopped, onlyBlack));
    auto bridge = startBridge("paced", "14", {}, true);
    ASSERT_TRUE(secondWith(*running, someProgram)) << bridge.relay->readAllErrors();
    ASSERT_TRUE(secondWith(*stopped, someProgram));
    const fs::path runningLog = temporary.parent() / "running.jsonl";
    const fs::path stoppedLog = temporary.parent() / "stopped.jsonl";
    auto seconds = [&](int count) { return secondWith(*running, [&](const json&) { return --count == 0; }); };
    struct Costs {
        std::size_t serviceDescriptors = 0;
        std::uint64_t serviceResident = 0;
        std::size_t bridgeSurfaces = 0;
        std::uint64_t connections = 0;
    };
    auto costs = [&] {
        return Costs{descriptorCount(service.pid()), residentBytes(service.pid()),
                     mappedSurfaces(bridge.relay->pid()).size(),
                     watcher->request("ping").body.value("connections", std::uint64_t(0))};
    };

    const std::uint64_t start = newestSequence(runningLog);
    ASSERT_TRUE(seconds(3));
    const std::uint64_t stopAt = newestSequence(runningLog);
    const Costs reading = costs();
    stopped->signal(SIGSTOP);
    ASSERT_TRUE(seconds(3));
    const std::uint64_t continueAt = newestSequence(runningLog);
    const Costs whileStopped = costs();
    // Within its bound, and not cut off. A pool never shrinks, and while
    // both read it may not yet have made every buffer its own working set
    // needs (the frame being written, the one in the sink queue): a margin of
    // two over the stopped reader's hold. A service that queued without
    // bound grows by the hundreds.
    constexpr std::size_t workingSetMargin = 2;
    EXPECT_LE(whileStopped.serviceDescriptors, reading.serviceDescriptors + holdLimit + workingSetMargin);
    EXPECT_LT(whileStopped.serviceResident, reading.serviceResident + queueLimit);
    EXPECT_LE(whileStopped.bridgeSurfaces, reading.bridgeSurfaces + holdLimit + workingSetMargin);
    EXPECT_EQ(whileStopped.connections, reading.connections);
    std::cout << "service: " << reading.serviceDescriptors << " -> " << whileStopped.serviceDescriptors
              << " descriptors, " << reading.serviceResident / 1024 << " -> "
              << whileStopped.serviceResident / 1024 << " KiB; bridge: " << reading.bridgeSurfaces << " -> "
              << whileStopped.bridgeSurfaces << " surfaces mapped\n";

    stopped->signal(SIGCONT);
    // Within the seconds of program left.
    int linesLeft = 20;
    ASSERT_TRUE(secondWith(
        *stopped, [&](const json&) { return newestSequence(stoppedLog) > continueAt || --linesLeft == 0; }));
    ASSERT_GT(newestSequence(stoppedLog), continueAt)
        << "the stopped reader received no frame after it went on";
    ASSERT_TRUE(secondWith(*running, onlyBlack)); // the program is over
    ASSERT_TRUE(secondWith(*stopped, onlyBlack));
    finish(*running);
    finish(*stopped);

    // The running reader's share of the frames written in each window.
    std::set<std::uint64_t> written;
    for (const json& frame : jsonLines(temporary.parent() / "paced.jsonl"))
        written.insert(frame["sequence"].get<std::uint64_t>());
    const std::set<std::uint64_t> seen = sequencesIn(runningLog);
    auto share = [&](std::uint64_t from, std::uint64_t to) {
        std::size_t wrote = 0, got = 0;
        for (std::uint64_t sequence = from + 1; sequence <= to; ++sequence)
            if (written.contains(sequence)) {
                ++wrote;
                got += seen.contains(sequence) ? 1 : 0;
            }
        EXPECT_GE(wrote, 60u) << "sequences " << from << " to " << to;
        return wrote == 0 ? 0.0 : static_cast<double>(got) / static_cast<double>(wrote);
    };
    const double withBoth = share(start, stopAt);
    const double besideStopped = share(stopAt, continueAt);
    // Which host frames a reader sees depends on where the host's writes fall
    // against the camera's ticks, which a loaded machine moves by a few in a
    // hundred between windows; a reader that cost the others would stall
    // them, and their share would fall towards nothing.
    EXPECT_GE(besideStopped, withBoth - 0.1)
        << "both reading: " << withBoth << ", one stopped: " << besideStopped;
    std::cout << "running reader's share of the frames: " << withBoth << " beside a reader, " << besideStopped
              << " beside a stopped one\n";

    // Every frame the bridge wrote was accepted, while either reader ran or stood.
    bridge.relay->signal(SIGTERM);
    std::size_t accepted = 0, refused = 0;
    for (std::string line; !(line = bridge.relay->readLine()).empty();) {
        const json ack = json::parse(line, nullptr, false);
        if (ack.is_object() && ack.value("ack", 0) == 1)
            ++(ack.value("accepted", false) ? accepted : refused);
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(accepted, written.size());
}

// Eight viewers on one camera: the service sends each sample to every
// reader, so each receives every frame the camera sent, none skipped. A
// frame is known by its presentation time (one per tick of the camera):
// over the span all of them read the program, every viewer holds the same
// ticks with the same pictures, so none lacks one another received.
TEST_F(CameraMachine, EightViewersEachReceiveEveryFrameTheCameraSends) {
    constexpr int viewerCount = 8;
    std::vector<std::unique_ptr<ChildProcess>> viewers;
    for (int n = 0; n < viewerCount; ++n)
        viewers.push_back(startViewer("viewer-" + std::to_string(n) + ".jsonl"));
    for (auto& viewer : viewers)
        ASSERT_TRUE(secondWith(*viewer, onlyBlack));
    auto bridge = startBridge("paced", "6", {}, true);
    ASSERT_TRUE(ackSeen(bridge, true)) << bridge.relay->readAllErrors();
    for (auto& viewer : viewers) {
        ASSERT_TRUE(secondWith(*viewer, someProgram));
        ASSERT_TRUE(secondWith(*viewer, onlyBlack)); // the program is over
    }
    for (auto& viewer : viewers)
        EXPECT_EQ(finish(*viewer)["changedAfterReceipt"], 0);

    // Per viewer: the picture of each tick it received, by presentation time.
    std::vector<std::map<std::int64_t, std::string>> ticks(viewerCount);
    std::int64_t from = 0, to = std::numeric_limits<std::int64_t>::max();
    for (int n = 0; n < viewerCount; ++n) {
        std::int64_t firstProgram = 0, lastProgram = 0;
        for (const json& frame : jsonLines(temporary.parent() / ("viewer-" + std::to_string(n) + ".jsonl"))) {
            const auto presentation = frame["presentationTime"].get<std::int64_t>();
            ticks[n][presentation] = frame["hash"].is_string() ? frame["hash"].get<std::string>() : "";
            if (!frame["black"].get<bool>()) {
                firstProgram = firstProgram == 0 ? presentation : firstProgram;
                lastProgram = presentation;
            }
        }
        ASSERT_GT(lastProgram, firstProgram) << "viewer " << n;
        from = std::max(from, firstProgram);
        to = std::min(to, lastProgram);
    }
    ASSERT_GE(to - from, 60 * framePeriod) << "at least two seconds read by all";
    auto within = [&](const std::map<std::int64_t, std::string>& all) {
        return std::map<std::int64_t, std::string>(all.lower_bound(from), all.upper_bound(to));
    };
    const auto first = within(ticks[0]);
    EXPECT_GE(first.size(), 55u);
    for (int n = 1; n < viewerCount; ++n) {
        const auto others = within(ticks[n]);
        EXPECT_EQ(others.size(), first.size()) << "viewer " << n;
        EXPECT_TRUE(others == first) << "viewer " << n << " received other ticks or pictures than viewer 0";
    }
}

} // namespace
} // namespace ostrel::platform::service::testing
