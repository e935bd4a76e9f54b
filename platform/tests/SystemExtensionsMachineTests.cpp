// System extensions on a simulated machine: a host process's extension
// manager, the platform service and the extension processes it launches,
// each a real process on a temporary root.
#include "ServiceTestSupport.hpp"

#include "ExtensionProcess.hpp"
#include "PlatformService.hpp"

#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <SystemExtensions/SystemExtensions.hpp>

#include <asio/signal_set.hpp>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <OstrelPlatformService/ServiceProtocol.hpp>
#include <OstrelPlatformService/SystemExtensionsProtocol.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace ostrel::platform::service::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string camera = ostrel::cameraExtensionIdentifier;

// True once `pid` no longer runs (waited on through its pidfd, which works
// for processes that are not this one's children).
bool processEnds(int pid) {
    // A process that is already gone has no descriptor to open: ESRCH then counts as ended, while
    // another error gives false.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0)
        return errno == ESRCH;
    // A pidfd becomes readable when its process exits. poll returns 1 for that, 0 when the bound
    // passes and -1 on an error, so only 1 means that the process has ended.
    pollfd ended{descriptor, POLLIN, 0};
    const bool done = ::poll(&ended, 1, int(std::chrono::milliseconds(failureBound).count())) == 1;
    ::close(descriptor);
    return done;
}

// Signal 0 delivers nothing and only asks whether the process exists. The check for a positive
// number matters because kill takes 0 as the caller's own process group and would succeed. A
// process that has exited but was not yet collected by its parent still counts as running, so
// false also tells that it was collected.
bool processRuns(int pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// The delegate of requests made in this process: what it heard, in order.
class RecordingDelegate : public OSSystemExtensionRequestDelegate {
public:
    // Read when the question arrives, on the queue's thread, so a test sets it before it submits
    // the request.
    OSSystemExtensionReplacementAction replacementAnswer = OSSystemExtensionReplacementActionReplace;

    OSSystemExtensionReplacementAction requestActionForReplacingExtensionWithExtension(
        const std::shared_ptr<OSSystemExtensionRequest>&, const std::shared_ptr<OSSystemExtensionProperties>&,
        const std::shared_ptr<OSSystemExtensionProperties>&) override {
        // Recorded before the answer is returned, so "replacing" comes ahead of the outcome that
        // the answer leads to.
        record("replacing");
        return replacementAnswer;
    }
    void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>&) override {
        record("needs approval");
    }
    void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>&,
                                    OSSystemExtensionRequestResult result) override {
        record("finished " + std::to_string(result));
    }
    void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>&,
                                 const std::shared_ptr<NSError>& error) override {
        // Only the code is kept: an error with code 4 is heard as "failed 4".
        record("failed " + std::to_string(error->code()));
    }

    // The next thing heard, or "" when nothing came within the bound.
    std::string next() {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting, so something heard before this call is returned
        // at once. After a timeout the empty string differs from what the tests expect, and the
        // test fails instead of hanging.
        changed_.wait_for(lock, failureBound, [&] { return !heard_.empty(); });
        if (heard_.empty())
            return {};
        std::string first = heard_.front();
        heard_.pop_front();
        return first;
    }

private:
    void record(std::string what) {
        // Delegate calls arrive on the queue's thread while the test's thread takes them out in
        // next(), so both sides hold the mutex.
        std::lock_guard lock(mutex_);
        heard_.push_back(std::move(what));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> heard_;
};

// A process that holds a signal handler (the service's for SIGTERM) forks an
// extension; a stop that comes before the child has replaced its program
// must end the child, not run the parent's handler in it, where it would
// tell the parent that the parent itself was asked to end.
TEST(ExtensionProcess, AStopBeforeTheProgramRunsEndsTheChildAndNotThisProcess) {
    asio::io_context loop;
    // The signal set installs a handler for the whole process. A forked child inherits it,
    // together with the pipe through which the handler reports, until exec puts the default action
    // back.
    asio::signal_set endings(loop, SIGTERM);
    bool thisProcessSignalled = false;
    // A cancelled wait also calls this handler, but with an error, so only a signal that really
    // arrived sets the flag.
    endings.async_wait([&](const std::error_code& error, int) { thisProcessSignalled = !error; });
    TemporaryRoot temporary;
    // Whether the stop comes before the child's exec is a matter of timing, so one round proves
    // little. The loop leaves early once the signal has been seen here.
    for (int round = 0; round < 20 && !thisProcessSignalled; ++round) {
        auto process =
            std::make_shared<ExtensionProcess>(loop, "/bin/sleep", std::vector<std::string>{},
                                               temporary.parent() / "sleep.log", ExtensionProcessEvents{});
        bool stopped = false;
        process->start();
        // Follows start() with no turn of the loop between them, which gives the stop its chance
        // to reach the child before the new program runs.
        process->stop([&] { stopped = true; });
        // A context that has stopped returns at once from its run calls until it is restarted.
        loop.restart();
        // Runs one handler at a time until the stop is reported, or gives up when nothing becomes
        // ready within the bound.
        while (!stopped && loop.run_one_for(failureBound) > 0) {
        }
        ASSERT_TRUE(stopped);
        loop.restart();
        // Runs what is ready without waiting, so that a signal which came with the child's end is
        // noted before the next round begins.
        loop.poll();
    }
    EXPECT_FALSE(thisProcessSignalled);
}

// A launcher clock that moves only when the test advances it; the test runs
// the loop on its own thread, so the timers' handlers run there as well.
class ManualLauncherClock final : public LauncherClock {
public:
    std::unique_ptr<LauncherTimer> timer(asio::io_context&) override {
        return std::make_unique<Timer>(*this, nextTimer_++);
    }

    std::chrono::milliseconds now() const { return now_; }

    // Moves to the earliest deadline pending and fires it; false when none is.
    bool advanceToNextDeadline() { return fireEarliest(std::chrono::milliseconds::max()); }

    // Moves by `interval`, firing what falls due on the way in deadline order.
    void advance(std::chrono::milliseconds interval) {
        const auto target = now_ + interval;
        while (fireEarliest(target)) {
        }
        now_ = target;
    }

private:
    struct Wait {
        std::chrono::milliseconds deadline;
        std::function<void()> handler;
    };

    class Timer final : public LauncherTimer {
    public:
        Timer(ManualLauncherClock& clock, int id) : clock_(clock), id_(id) {}
        ~Timer() override { cancel(); }
        void wait(std::chrono::milliseconds delay, std::function<void()> handler) override {
            clock_.pending_[id_] = {clock_.now_ + delay, std::move(handler)};
        }
        void cancel() override { clock_.pending_.erase(id_); }

    private:
        ManualLauncherClock& clock_;
        const int id_;
    };

    // Moves to the earliest deadline not after `limit` and fires it.
    bool fireEarliest(std::chrono::milliseconds limit) {
        auto first = pending_.end();
        for (auto candidate = pending_.begin(); candidate != pending_.end(); ++candidate)
            if (candidate->second.deadline <= limit &&
                (first == pending_.end() || candidate->second.deadline < first->second.deadline))
                first = candidate;
        if (first == pending_.end())
            return false;
        now_ = first->second.deadline;
        const std::function<void()> handler = std::move(first->second.handler);
        pending_.erase(first);
        handler();
        return true;
    }

    std::chrono::milliseconds now_{0};
    int nextTimer_ = 0;
    std::map<int, Wait> pending_; // by timer: a timer waits for one deadline at a time
};

// A crash loop of forty launches on the launcher's clock: each relaunch
// waits twice as long as the one before, up to 10 s, and stays there; a
// launch that stays up 10 s (and not one that falls a millisecond short)
// starts the count of crashes again. Every crash is the test killing the
// process; the waits are measured on the clock, from end to next launch.
TEST(ExtensionProcess, RestartDelaysReachTheirCapAndAStableLaunchStartsTheCountAgain) {
    using std::chrono::milliseconds;
    asio::io_context loop;
    ManualLauncherClock clock;
    TemporaryRoot temporary;
    // Says its pid on a FIFO once it runs, then runs until it is killed.
    const fs::path started = temporary.parent() / "started";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    const fs::path program = temporary.parent() / "runs-until-killed";
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << started.string() << "'\nexec /bin/sleep 3600\n";
    fs::permissions(program, fs::perms::owner_all);
    // Read without blocking; the test's own writer keeps the FIFO from
    // reading as ended between two launches.
    const UniqueFd startedLines(::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const UniqueFd keepOpen(::open(started.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(startedLines && keepOpen);
    std::string startedText;
    // The pid the next launched process says once it runs; 0 if none did.
    const auto nextStarted = [&] {
        for (;;) {
            if (const auto end = startedText.find('\n'); end != std::string::npos) {
                const int pid = std::stoi(startedText.substr(0, end));
                startedText.erase(0, end + 1);
                return pid;
            }
            pollfd readable{startedLines.get(), POLLIN, 0};
            char bytes[64];
            if (::poll(&readable, 1, int(milliseconds(failureBound).count())) != 1)
                return 0;
            const ssize_t count = ::read(startedLines.get(), bytes, sizeof bytes);
            if (count <= 0)
                return 0;
            startedText.append(bytes, std::size_t(count));
        }
    };

    // In milliseconds, as the service reports them.
    std::vector<long> reportedDelays;
    std::vector<long> waits;
    milliseconds endedAt{0};
    int ended = 0;
    int crashedChanges = 0;
    ExtensionProcessEvents events;
    events.launched = [&](int, unsigned, milliseconds delay) {
        reportedDelays.push_back(delay.count());
        waits.push_back((clock.now() - endedAt).count());
    };
    events.ended = [&](int, int, bool expected) {
        EXPECT_FALSE(expected);
        endedAt = clock.now();
        ++ended;
    };
    events.crashedChanged = [&] { ++crashedChanges; };
    auto process = std::make_shared<ExtensionProcess>(loop, program, std::vector<std::string>{},
                                                      temporary.parent() / "launches.log", events, clock);
    process->start();
    reportedDelays.clear();
    waits.clear();

    // Kills the running process, waits for its end, then lets the clock run
    // to the relaunch. True once the next launch has come.
    const auto crashAndRelaunch = [&] {
        const int before = ended;
        const std::size_t launches = waits.size();
        if (process->pid() <= 0 || nextStarted() != process->pid() || ::kill(process->pid(), SIGKILL) != 0)
            return false;
        // The loop ran out of work once the last end was handled: the
        // restart waits on this clock, not on the loop.
        loop.restart();
        while (ended == before && loop.run_one_for(failureBound) > 0) {
        }
        return ended == before + 1 && clock.advanceToNextDeadline() && waits.size() == launches + 1;
    };
    const auto expectedWaits = [](int crashes) {
        std::vector<long> expected;
        for (int crash = 0; crash < crashes; ++crash)
            expected.push_back(std::min(10'000L, 100L << std::min(crash, 16)));
        return expected;
    };

    for (int crash = 0; crash < 40; ++crash)
        ASSERT_TRUE(crashAndRelaunch()) << "crash " << crash;
    EXPECT_EQ(waits, expectedWaits(40));
    EXPECT_EQ(reportedDelays, waits);
    EXPECT_TRUE(process->crashed());
    EXPECT_EQ(crashedChanges, 1);

    // Up a millisecond short of the stable time: still a crash in the row.
    clock.advance(ExtensionProcess::stableUptime - milliseconds(1));
    EXPECT_TRUE(process->crashed());
    waits.clear();
    ASSERT_TRUE(crashAndRelaunch());
    EXPECT_EQ(waits, std::vector<long>{10'000});

    // Up for the stable time: no longer crashed, and the next crashes count from the first.
    clock.advance(ExtensionProcess::stableUptime);
    EXPECT_FALSE(process->crashed());
    EXPECT_EQ(crashedChanges, 2);
    waits.clear();
    for (int crash = 0; crash < 4; ++crash)
        ASSERT_TRUE(crashAndRelaunch()) << "crash " << crash << " after the stable launch";
    EXPECT_EQ(waits, expectedWaits(4));
    EXPECT_TRUE(process->crashed());
    EXPECT_EQ(crashedChanges, 3);
}

class SystemExtensionsMachine : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(BUILT_APP, app, fs::copy_options::recursive);
        ostrel::platform::testing::enterMachine(root.folder);
        ::setenv("OSTREL_PLATFORM_MAIN_BUNDLE", app.c_str(), 1);
    }
    void TearDown() override {
        ostrel::platform::testing::leaveMachine();
        ::unsetenv("OSTREL_PLATFORM_MAIN_BUNDLE");
        // Ends the service and, with its process group, every extension.
        watcher.reset();
        service.reset();
    }

    void startService(bool autoApprove, std::vector<std::string> settings = {}) {
        watcher.reset();
        if (autoApprove)
            settings.push_back("OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS=1");
        service = std::make_unique<ChildProcess>(std::vector<std::string>{OSTREL_PLATFORM_SERVICE_PATH,
                                                                          "--root", root.folder.string(),
                                                                          "--trust", BUILD_ANCHOR},
                                                 settings);
        ASSERT_THAT(service->readLine(), ::testing::HasSubstr("\"ready\""));
        watcher = connectTo(root);
        ASSERT_TRUE(watcher);
        events = std::make_unique<EventRecorder>();
        events->attach(*watcher);
        ASSERT_TRUE(watcher->request(protocol::common::subscribe, {{"topics", {"systemExtensions"}}}).ok());
    }

    std::shared_ptr<RecordingDelegate> submit(bool activation, const std::string& identifier = camera) {
        auto delegate = std::make_shared<RecordingDelegate>();
        auto request = activation
                           ? OSSystemExtensionRequest::activationRequestForExtension(identifier, queue)
                           : OSSystemExtensionRequest::deactivationRequestForExtension(identifier, queue);
        request->setDelegate(delegate);
        // A request holds its delegate weakly, so this list keeps it alive for tests that ignore
        // the returned pointer.
        delegates.push_back(delegate);
        OSSystemExtensionManager::sharedManager()->submitRequest(request);
        return delegate;
    }

    json list() {
        const ServiceReply reply = watcher->request(protocol::systemExtensions::list);
        EXPECT_TRUE(reply.ok()) << reply.error;
        return reply.ok() ? reply.body["extensions"] : json::array();
    }

    int control(std::vector<std::string> arguments) {
        // The program and its root go in front: {"approve", camera} runs the tool with --root, the
        // folder, approve and the camera's identifier. The tool's exit status is the result.
        arguments.insert(arguments.begin(), {OSTREL_PLATFORM_CONTROL_PATH, "--root", root.folder.string()});
        ChildProcess tool(arguments);
        return tool.wait();
    }

    // The first reason the control command gives for a black or missing camera.
    std::string whyBlack() {
        ChildProcess tool(
            {OSTREL_PLATFORM_CONTROL_PATH, "--root", root.folder.string(), "camera", "why-black", "--json"});
        // With exceptions turned off, a line that is not JSON gives a discarded value. That is not
        // an object, so it ends in the "no reason" answer below.
        const json answer = json::parse(tool.readLine(), nullptr, false);
        EXPECT_EQ(tool.wait(), 0);
        if (!answer.is_object() || answer.value("reasons", json()).empty())
            return "no reason: " + answer.dump();
        // Joined as "reason: text", so a test can check both with one prefix.
        return answer["reasons"][0].value("reason", "") + ": " + answer["reasons"][0].value("text", "");
    }

    fs::path cameraInApp() const {
        return app / "Contents/Library/SystemExtensions" / (camera + ".systemextension");
    }

    // The camera of the application as another version: its info file
    // edited and the bundle signed again with the build's team.
    void makeCameraVersion(const std::string& version) {
        const fs::path info = cameraInApp() / "Contents/Info.plist";
        std::stringstream text;
        text << std::ifstream(info).rdbuf();
        std::string plist = text.str();
        // The search is for exact text, so it relies on the info file having one line break and
        // one tab between the key and its value.
        const std::string key = "<key>CFBundleVersion</key>\n\t<string>";
        const auto at = plist.find(key);
        ASSERT_NE(at, std::string::npos);
        const auto end = plist.find("</string>", at + key.size());
        // Replaces only what stands between the tags. The key text is 36 characters long: found at
        // 100, it puts the value at 136, and with the version "1" the closing tag is at 137, so
        // one character is replaced.
        plist.replace(at + key.size(), end - at - key.size(), version);
        std::ofstream(info, std::ios::trunc) << plist;
        // The signing comes after the edit because an info file changed after signing makes the
        // service refuse the extension. The stream above was a temporary and is closed by now, so
        // the tool reads the whole file.
        ChildProcess sign({OSTREL_CODESIGN_TOOL, "sign", "--identifier", camera, "--team-cert",
                           TEAM_CERTIFICATE, "--team-key", TEAM_KEY, "--bundle", cameraInApp().string(),
                           (cameraInApp() / "Contents/MacOS/OstrelCamera").string()});
        ASSERT_EQ(sign.wait(), 0);
    }

    // The bundle keeps its folder name. Copying the same bundle in twice throws, because existing
    // files are not overwritten.
    void installInApp(const fs::path& bundle) {
        fs::copy(bundle, app / "Contents/Library/SystemExtensions" / bundle.filename(),
                 fs::copy_options::recursive);
    }

    int launchedPid() {
        auto launched = events->waitFor(protocol::systemExtensions::launched);
        return launched ? launched->body.value("pid", 0) : 0;
    }

    // Declared first because root and app are built from it, and so that it is destroyed after the
    // members that use its folder.
    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    const fs::path app = temporary.parent() / "Ostrel.app";
    // A null attribute makes a serial queue, so delegate calls arrive one at a time and in order.
    dispatch_queue_t queue = dispatch_queue_create("test.delegate", nullptr);
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
    std::unique_ptr<ChildProcess> service;
    std::unique_ptr<ServiceConnection> watcher;
    std::unique_ptr<EventRecorder> events;
};

TEST_F(SystemExtensionsMachine, FirstActivationWaitsForTheUsersApprovalAndEachLaterOneAfterDeactivation) {
    startService(false);
    // The second round shows that a deactivation also forgets the approval: the same extension has
    // to ask again.
    for (int round = 0; round < 2; ++round) {
        auto activation = submit(true);
        EXPECT_EQ(activation->next(), "needs approval");
        // The state is read while the request is still open, before the approval lets it go on.
        ASSERT_EQ(list().at(0)["state"], "waiting for user");
        EXPECT_EQ(control({"approve", camera}), 0);
        EXPECT_EQ(activation->next(), "finished 0");
        const json extension = list().at(0);
        EXPECT_EQ(extension["state"], "activated enabled");
        EXPECT_EQ(extension["team"], "OSTRELTEAM");
        const int pid = extension["pid"];
        EXPECT_TRUE(processRuns(pid));

        auto deactivation = submit(false);
        EXPECT_EQ(deactivation->next(), "finished 0");
        // Reported only once the process had ended.
        EXPECT_FALSE(processRuns(pid));
        EXPECT_TRUE(list().empty());
        EXPECT_FALSE(fs::exists(root.folder / "SystemExtensions" / (camera + ".systemextension")));
    }
}

// The reason follows the extension's state: first nothing is activated, then an approval is
// missing. Only the beginnings are compared, which leaves the rest of the wording free.
TEST_F(SystemExtensionsMachine, TheControlCommandSaysWhyTheCameraIsMissing) {
    startService(false);
    EXPECT_THAT(whyBlack(), ::testing::StartsWith("notActivated: no extension publishes \"Ostrel Camera\""));
    auto activation = submit(true);
    EXPECT_EQ(activation->next(), "needs approval");
    EXPECT_THAT(whyBlack(), ::testing::StartsWith("waitingForApproval: the system extension " + camera +
                                                  " is waiting for the user's approval"));
    EXPECT_EQ(control({"approve", camera}), 0);
    EXPECT_EQ(activation->next(), "finished 0");
}

TEST_F(SystemExtensionsMachine, AutomaticApprovalActivatesAtOnce) {
    startService(true);
    auto activation = submit(true);
    // next() gives the first thing heard, so a request for approval would fail this line.
    EXPECT_EQ(activation->next(), "finished 0");
    EXPECT_EQ(list().at(0)["state"], "activated enabled");
}

TEST_F(SystemExtensionsMachine, ARestartedServiceKeepsWhatIsInstalledAndLaunchesItAgain) {
    startService(true);
    submit(true);
    const int first = launchedPid();
    ASSERT_GT(first, 0);
    // SIGKILL leaves the service no chance to save or clean up. What it needs after a restart has
    // to be stored already, and the extension has to end without being told by it.
    service->signal(SIGKILL);
    service->wait();
    // The extension ends with the service that launched it.
    EXPECT_TRUE(processEnds(first));

    // Started without automatic approval this time, so an extension that is enabled again shows
    // that the approval itself was kept.
    startService(false);
    const json extensions = list();
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0]["state"], "activated enabled");
    const int second = extensions[0]["pid"];
    EXPECT_NE(second, first);
    EXPECT_TRUE(processRuns(second));
}

TEST_F(SystemExtensionsMachine, AnExtensionWaitingForTheUserStillWaitsAfterARestart) {
    startService(false);
    auto activation = submit(true);
    EXPECT_EQ(activation->next(), "needs approval");
    // An orderly end this time, checked by the exit status 0 below. The open request then fails
    // instead of staying unanswered.
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
    // The request cannot finish without its service.
    EXPECT_EQ(activation->next(), "failed 1");

    startService(false);
    ASSERT_EQ(list().at(0)["state"], "waiting for user");
    // The request that asked for the activation has already failed, so this shows that an approval
    // takes effect with no requester waiting.
    EXPECT_EQ(control({"approve", camera}), 0);
    EXPECT_GT(launchedPid(), 0);
    EXPECT_EQ(list().at(0)["state"], "activated enabled");
}

TEST_F(SystemExtensionsMachine, AKilledExtensionIsLaunchedAgain) {
    startService(true);
    submit(true);
    const int first = launchedPid();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    auto ended = events->waitFor(protocol::systemExtensions::ended);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->body["status"], -SIGKILL);
    auto again = events->waitFor(protocol::systemExtensions::launched);
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.value("pid", 0), first);
    EXPECT_EQ(again->body["delayMilliseconds"], 100);
}

TEST_F(SystemExtensionsMachine, ACrashLoopIsSlowedDownAndShownAsCrashed) {
    installInApp(CRASHING_EXTENSION);
    startService(true);
    auto activation = submit(true, CRASHING_IDENTIFIER);
    EXPECT_EQ(activation->next(), "finished 0");
    std::vector<long> delays;
    // Three launches, each after twice the delay of the one before, then
    // the state a person sees.
    for (int launch = 0; launch < 3; ++launch) {
        auto launched = events->waitFor(protocol::systemExtensions::launched);
        ASSERT_TRUE(launched);
        delays.push_back(launched->body["delayMilliseconds"]);
    }
    EXPECT_THAT(delays, ::testing::ElementsAre(0, 100, 200));
    ASSERT_TRUE(events->waitFor(protocol::systemExtensions::stateChanged, "state", "crashed"));
    const json extension = list().at(0);
    EXPECT_EQ(extension["state"], "crashed");
    EXPECT_EQ(extension["launches"], 3);
}

TEST_F(SystemExtensionsMachine, AnotherVersionReplacesTheInstalledOneOnlyWhenTheRequesterSaysSo) {
    startService(false);
    auto first = submit(true);
    EXPECT_EQ(first->next(), "needs approval");
    EXPECT_EQ(control({"approve", camera}), 0);
    EXPECT_EQ(first->next(), "finished 0");
    const int oldPid = launchedPid();
    // Changes only the application's copy. The installed one is separate and stays at version 1
    // until a replacement is accepted.
    makeCameraVersion("2");

    // Built by hand because submit() sends the request at once, with a delegate that accepts the
    // replacement. This answer has to be in place before the request goes out.
    auto declined = std::make_shared<RecordingDelegate>();
    declined->replacementAnswer = OSSystemExtensionReplacementActionCancel;
    auto request = OSSystemExtensionRequest::activationRequestForExtension(camera, queue);
    request->setDelegate(declined);
    OSSystemExtensionManager::sharedManager()->submitRequest(request);
    EXPECT_EQ(declined->next(), "replacing");
    // Code 11 is what a requester hears after its own refusal. The lines below check that the
    // refusal left the old version installed and running.
    EXPECT_EQ(declined->next(), "failed 11");
    EXPECT_EQ(list().at(0)["bundleVersion"], "1");
    EXPECT_TRUE(processRuns(oldPid));

    // Approval belongs to the identifier: the new version needs none.
    auto replacing = submit(true);
    EXPECT_EQ(replacing->next(), "replacing");
    EXPECT_EQ(replacing->next(), "finished 0");
    const json extension = list().at(0);
    EXPECT_EQ(extension["bundleVersion"], "2");
    EXPECT_EQ(extension["state"], "activated enabled");
    // The new version needs a process of its own, and the old one has to be gone by the time the
    // request has finished.
    EXPECT_NE(extension["pid"], oldPid);
    EXPECT_FALSE(processRuns(oldPid));
}

TEST_F(SystemExtensionsMachine, AnExtensionWithAnEditedInfoFileIsRefused) {
    const fs::path info =
        app / "Contents/Library/SystemExtensions" / (camera + ".systemextension") / "Contents/Info.plist";
    // A comment after the end of the document leaves the settings as they were but changes the
    // file's bytes, so it is the signature and not the content that fails.
    std::ofstream(info, std::ios::app) << "<!-- edited -->\n";
    startService(true);
    auto activation = submit(true);
    // Approval is automatic here, so the refusal shows that approval does not stand in for a valid
    // signature.
    EXPECT_EQ(activation->next(), "failed 8");
    EXPECT_TRUE(list().empty());
}

TEST_F(SystemExtensionsMachine, AnExtensionTheApplicationDoesNotCarryIsNotFound) {
    startService(true);
    auto activation = submit(true, "com.ostrel.nothing");
    EXPECT_EQ(activation->next(), "failed 4");
    // The code is the same in both directions: there is nothing in the application to activate,
    // and nothing installed to deactivate.
    auto deactivation = submit(false, "com.ostrel.nothing");
    EXPECT_EQ(deactivation->next(), "failed 4");
}

TEST_F(SystemExtensionsMachine, ADeactivationFinishesOnlyOnceTheExtensionsConnectionsHaveClosed) {
    installInApp(LINGERING_EXTENSION);
    startService(true);
    ASSERT_TRUE(watcher->request(protocol::common::subscribe, {{"topics", {"echo"}}}).ok());
    auto activation = submit(true, LINGERING_IDENTIFIER);
    EXPECT_EQ(activation->next(), "finished 0");
    ASSERT_TRUE(events->waitFor(protocol::common::echoed));
    auto deactivation = submit(false, LINGERING_IDENTIFIER);
    ASSERT_TRUE(events->waitFor(protocol::systemExtensions::ended));
    // The process is gone, but a child of it still holds its connection.
    EXPECT_THAT(list(), ::testing::Not(::testing::IsEmpty()));
    const int release = ::open((root.folder / "release").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(release, 0);
    ::close(release);
    EXPECT_EQ(deactivation->next(), "finished 0");
    EXPECT_TRUE(list().empty());
}

// The service ends while a deactivation still waits for an extension that
// never connected to exit: the extension is ended with the service, and the
// service stops cleanly.
TEST_F(SystemExtensionsMachine, TheServiceEndsCleanlyWhileADeactivationWaits) {
    installInApp(STUBBORN_EXTENSION);
    // Memory the service frees is filled at once, so a use after free shows.
    startService(true, {"MALLOC_PERTURB_=165", "ASAN_OPTIONS=max_free_fill_size=4096:free_fill_byte=165"});
    const fs::path said = root.folder / "stubborn";
    // The pipe and its reader have to exist before the extension starts, because the extension's
    // open for writing fails without the pipe and blocks without a reader.
    ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
    ChildProcess lines({"/bin/cat", said.string()});
    auto activation = submit(true, STUBBORN_IDENTIFIER);
    EXPECT_EQ(activation->next(), "finished 0");
    const int pid = launchedPid();
    // The extension writes this only after it has blocked SIGTERM, so the deactivation that
    // follows cannot end it at its first signal.
    ASSERT_EQ(lines.readLine(), "running");
    submit(false, STUBBORN_IDENTIFIER);
    // The first SIGTERM has been taken and the extension waits for a second one, so the
    // deactivation is certain to be pending when the service is told to end.
    ASSERT_EQ(lines.readLine(), "asked to end");
    service->signal(SIGTERM);
    EXPECT_THAT(service->readLine(), ::testing::HasSubstr("\"stopped\""));
    EXPECT_EQ(service->wait(), 0);
    // Waits instead of checking once, because the extension's exit may be seen a little after the
    // service's own.
    EXPECT_TRUE(processEnds(pid));
}

TEST_F(SystemExtensionsMachine, ResetEndsAndRemovesEveryExtension) {
    startService(true);
    submit(true);
    const int pid = launchedPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(control({"reset"}), 0);
    // Checked without waiting: the command must not return before the process has ended.
    EXPECT_FALSE(processRuns(pid));
    EXPECT_TRUE(list().empty());
}

TEST_F(SystemExtensionsMachine, MalformedRequestsFailAndTheServiceGoesOn) {
    startService(true);
    for (const json& body :
         {json::object(), json{{"identifier", 3}}, json{{"identifier", camera}, {"token", "t"}},
          json{{"identifier", "../../elsewhere"}, {"token", "t"}, {"bundle", "/tmp"}}})
        EXPECT_EQ(watcher->request(protocol::systemExtensions::activate, body).status, ServiceStatus::failed)
            << body.dump();
    EXPECT_EQ(
        watcher->request(protocol::common::answerCall, {{"call", 999}, {"body", {{"replace", true}}}}).status,
        ServiceStatus::failed);
    EXPECT_EQ(watcher->request(protocol::systemExtensions::approve, {{"identifier", camera}}).status,
              ServiceStatus::failed);
    EXPECT_TRUE(watcher->request(protocol::common::ping).ok());
}

// The service inside this process, so that its loop and the launcher run
// under ThreadSanitizer with the manager's threads.
class InProcessMachine : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(BUILT_APP, app, fs::copy_options::recursive);
        ostrel::platform::testing::enterMachine(temporary.root.folder);
        ::setenv("OSTREL_PLATFORM_MAIN_BUNDLE", app.c_str(), 1);
        ::setenv("OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS", "1", 1);
        ServiceOptions options;
        options.root = temporary.root;
        options.trustAnchor = BUILD_ANCHOR;
        service = std::make_unique<PlatformService>(options);
        service->start();
        loop = std::thread([this] { service->run(); });
        watcher = connectTo(temporary.root);
        events.attach(*watcher);
        ASSERT_TRUE(watcher->request(protocol::common::subscribe, {{"topics", {"systemExtensions"}}}).ok());
    }
    void TearDown() override {
        stopService();
        ostrel::platform::testing::leaveMachine();
        ::unsetenv("OSTREL_PLATFORM_MAIN_BUNDLE");
        ::unsetenv("OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS");
    }

    // A test may call this itself and TearDown calls it again; the second call finds no joinable
    // thread and returns. The order matters: stop() asks the loop to end, join() waits until run()
    // has returned, and only then is the service destroyed.
    void stopService() {
        watcher.reset();
        if (!loop.joinable())
            return;
        service->stop();
        loop.join();
        service.reset();
    }

    TemporaryRoot temporary;
    const fs::path app = temporary.parent() / "Ostrel.app";
    std::unique_ptr<PlatformService> service;
    std::thread loop;
    // Declared before the watcher, so the recorder outlives the connection it is attached to.
    EventRecorder events;
    std::unique_ptr<ServiceConnection> watcher;
};

TEST_F(InProcessMachine, RequestsFromSeveralThreadsAndARelaunchMeetOnTheServicesLoop) {
    dispatch_queue_t queue = dispatch_queue_create("test.delegate", nullptr);
    std::vector<std::shared_ptr<RecordingDelegate>> delegates(4);
    std::vector<std::thread> requesters;
    for (auto& delegate : delegates) {
        delegate = std::make_shared<RecordingDelegate>();
        requesters.emplace_back([&queue, delegate] {
            auto request = OSSystemExtensionRequest::activationRequestForExtension(camera, queue);
            request->setDelegate(delegate);
            OSSystemExtensionManager::sharedManager()->submitRequest(request);
        });
    }
    for (auto& requester : requesters)
        requester.join();
    for (auto& delegate : delegates)
        EXPECT_EQ(delegate->next(), "finished 0");

    auto launched = events.waitFor(protocol::systemExtensions::launched);
    ASSERT_TRUE(launched);
    const int first = launched->body["pid"];
    ::kill(first, SIGKILL);
    auto again = events.waitFor(protocol::systemExtensions::launched);
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.value("pid", 0), first);

    auto deactivation = std::make_shared<RecordingDelegate>();
    auto request = OSSystemExtensionRequest::deactivationRequestForExtension(camera, queue);
    request->setDelegate(deactivation);
    OSSystemExtensionManager::sharedManager()->submitRequest(request);
    EXPECT_EQ(deactivation->next(), "finished 0");
    EXPECT_FALSE(processRuns(again->body.value("pid", 0)));
    dispatch_release(queue);
}

TEST_F(InProcessMachine, TheServicesEndEndsTheExtensions) {
    dispatch_queue_t queue = dispatch_queue_create("test.delegate", nullptr);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = OSSystemExtensionRequest::activationRequestForExtension(camera, queue);
    request->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager()->submitRequest(request);
    EXPECT_EQ(delegate->next(), "finished 0");
    auto launched = events.waitFor(protocol::systemExtensions::launched);
    ASSERT_TRUE(launched);
    stopService();
    EXPECT_FALSE(processRuns(launched->body["pid"]));
    dispatch_release(queue);
}

} // namespace
} // namespace ostrel::platform::service::testing
