// The built extension as the system runs it: its bundle, the process that
// publishes its device, and the fatal end when it cannot.
#include "CameraFramework.hpp"

#include <Foundation/NSBundle.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks the built camera extension from outside, by reading its bundle on disk and by running its
// executable as a child process. Each process test builds an ExtensionProcess, which passes the
// child a filtered copy of this environment and two pipes, then reads what the child published and
// wrote to standard error and examines how it ended. A fault is scripted through a JSON file whose
// path travels in an environment setting. Reading a pipe to its end relies on the child closing it
// or exiting, so the order of reading, signalling and waiting matters in each test.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Null when the value holds another type. The pointer refers into the std::any itself, so callers
// keep that object in a named variable for as long as they use the result.
template <class T> const T* as(const std::any& value) {
    return std::any_cast<T>(&value);
}

// One run of the extension program with its standard error and the
// publication descriptor captured.
class ExtensionProcess {
public:
    explicit ExtensionProcess(const std::string& worldFile = {}) {
        int publication[2], errors[2];
        // Close-on-exec everywhere: the child keeps only the two copies made
        // for it, so each pipe ends when the child closes or exits.
        if (pipe2(publication, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 does not inherit close-on-exec, so descriptor 3 and standard error
        // survive the exec while the originals vanish. The number must match the PUBLICATION_FD
        // setting below.
        posix_spawn_file_actions_adddup2(&actions, publication[1], 3);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        std::vector<std::string> settings;
        // Inherited platform settings are dropped so that only this constructor decides them;
        // otherwise an OSTREL_PLATFORM_WORLD in the test's own environment would reach a run that
        // asked for no world file.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("OSTREL_PLATFORM_"))
                settings.push_back(text);
        }
        settings.push_back("OSTREL_PLATFORM_PUBLICATION_FD=3");
        if (!worldFile.empty())
            settings.push_back("OSTREL_PLATFORM_WORLD=" + worldFile);
        // These pointers refer into the strings of `settings`, so they are gathered only after its
        // last push_back: a reallocation would move the strings.
        std::vector<char*> environment;
        for (auto& setting : settings)
            environment.push_back(setting.data());
        environment.push_back(nullptr);
        std::string program = OSTREL_CAMERA_EXECUTABLE;
        char* arguments[] = {program.data(), nullptr};
        const int status =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments, environment.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write ends, or readAll would never see the end of either
        // pipe.
        close(publication[1]);
        close(errors[1]);
        publication_ = publication[0];
        errors_ = errors[0];
        if (status != 0)
            throw std::runtime_error("spawn " + program);
    }
    // The guard matters: after wait() pid_ is -1, and kill with -1 signals every process the
    // caller may signal. A test that leaves early through a failed ASSERT still has its child
    // killed and reaped here.
    ~ExtensionProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(publication_);
        close(errors_);
    }

    // Everything written to the descriptor until it closes (or the timeout).
    std::string readAll(int descriptor, int timeoutMilliseconds = 20000) {
        std::string text;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        for (;;) {
            // The limit covers the whole call, not each read: with 19,990 ms of 20,000 used, the
            // next poll waits 10 ms at most.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{descriptor, POLLIN, 0};
            // The remaining time is tested first because poll takes a negative timeout as waiting
            // forever.
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return text;
            char buffer[4096];
            const ssize_t count = read(descriptor, buffer, sizeof buffer);
            if (count <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(count));
        }
    }
    std::string publication() { return readAll(publication_); }
    std::string errors() { return readAll(errors_); }

    // Ends a running process the way the system does; its wait status.
    int terminate() {
        kill(pid_, SIGTERM);
        return wait();
    }
    // Blocks without a time limit and may be called once per process, also counting the call in
    // terminate(). Clearing pid_ tells the destructor that the child is already reaped and its
    // number may be reused.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int publication_ = -1;
    int errors_ = -1;
};

TEST(CameraBundle, CarriesIdentifierTeamAndEntitlements) {
    const auto bundle = NSBundle::bundleWithPath(OSTREL_CAMERA_BUNDLE);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(fs::path(OSTREL_CAMERA_BUNDLE).filename(), "com.ostrel.camera.systemextension");
    EXPECT_EQ(bundle->bundleIdentifier(), "com.ostrel.camera");
    const std::any executableValue = bundle->objectForInfoDictionaryKey("CFBundleExecutable");
    const auto* executable = as<std::string>(executableValue);
    ASSERT_NE(executable, nullptr);
    EXPECT_EQ(fs::path(OSTREL_CAMERA_BUNDLE) / "Contents" / "MacOS" / *executable,
              fs::path(OSTREL_CAMERA_EXECUTABLE));
    const std::any teamValue = bundle->objectForInfoDictionaryKey("OstrelTeamIdentifier");
    const auto* team = as<std::string>(teamValue);
    ASSERT_NE(team, nullptr);
    EXPECT_EQ(*team, OSTREL_TEAM_IDENTIFIER);
    EXPECT_EQ(team->size(), 10u);
    EXPECT_EQ(team->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);

    std::ifstream file(fs::path(OSTREL_CAMERA_BUNDLE) / "Contents" / "OstrelCamera.entitlements");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto entitlements = NSPropertyListFromXML(text);
    ASSERT_TRUE(entitlements.has_value());
    const auto* dictionary = as<NSPropertyListDictionary>(*entitlements);
    ASSERT_NE(dictionary, nullptr);
    // An exact count, so an entitlement added to the bundle fails here until the test is changed
    // too.
    EXPECT_EQ(dictionary->size(), 2u);
    EXPECT_TRUE(*as<bool>(dictionary->at("com.apple.security.app-sandbox")));
    const auto* groups = as<NSPropertyListArray>(dictionary->at("com.apple.security.application-groups"));
    ASSERT_NE(groups, nullptr);
    ASSERT_EQ(groups->size(), 1u);
    // The group is the team identifier, a dot and the bundle identifier: team ABCDE12345 would
    // give ABCDE12345.com.ostrel.camera.
    EXPECT_EQ(*as<std::string>(groups->front()), *team + ".com.ostrel.camera");
}

TEST(CameraProcess, StartsAndPublishesItsDeviceSilently) {
    ExtensionProcess process;
    const std::string line = process.publication();
    ASSERT_FALSE(line.empty());
    const auto report = nlohmann::json::parse(line);
    EXPECT_EQ(report["properties"]["CMIOExtensionPropertyProviderManufacturer"], "Ostrel");
    // The sizes of devices and streams are asserted because indexing a const JSON array past its
    // end is undefined.
    ASSERT_EQ(report["devices"].size(), 1u);
    const auto& device = report["devices"][0];
    EXPECT_EQ(device["deviceID"], "0AD8C8C2-C85C-4DCF-AFA9-70415819E240");
    EXPECT_EQ(device["localizedName"], "Ostrel Camera");
    EXPECT_EQ(device["properties"]["CMIOExtensionPropertyDeviceModel"], "Ostrel Program Camera");
    EXPECT_EQ(device["properties"]["CMIOExtensionPropertyDeviceTransportType"], 0x76697274);
    ASSERT_EQ(device["streams"].size(), 2u);
    // The pipeline tests start the source and sink streams by these same two identifiers.
    EXPECT_EQ(device["streams"][0]["streamID"], "0AD8C8C2-C85C-4DCF-AFA9-70415819E241");
    EXPECT_EQ(device["streams"][0]["localizedName"], "Ostrel Camera");
    EXPECT_EQ(device["streams"][0]["direction"], "source");
    EXPECT_EQ(device["streams"][1]["streamID"], "0AD8C8C2-C85C-4DCF-AFA9-70415819E242");
    EXPECT_EQ(device["streams"][1]["localizedName"], "Ostrel Program Input");
    EXPECT_EQ(device["streams"][1]["direction"], "sink");
    EXPECT_EQ(device["streams"][1]["properties"]["CMIOExtensionPropertyStreamSinkBufferQueueSize"], 3);
    EXPECT_EQ(device["streams"][1]["formats"][0]["width"], 1280);

    // It runs until the system ends it, and says nothing on the way.
    const int status = process.terminate();
    // Death by this very signal shows that the process was still running; one that had exited
    // earlier would report its own status instead.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Read only after the process has ended: while it runs, its standard error stays open and this
    // would wait out the full timeout.
    EXPECT_EQ(process.errors(), "");
}

TEST(CameraProcess, EndsWithAFatalErrorWhenItCannotPublish) {
    struct Case {
        const char* name;
        // The framework call that the world file makes fail with status -50.
        const char* call;
        const char* message;
        const char* file;
    };
    const Case cases[] = {
        {"the provider refuses the device", "-[CMIOExtensionProvider addDevice:error:]",
         "Ostrel camera registration failed: The operation couldn\u2019t be completed. "
         "(CMIOExtensionErrorDomain "
         "error -50.)",
         "OstrelProvider.cpp"},
        {"the device refuses a stream", "-[CMIOExtensionDevice addStream:error:]",
         "Ostrel camera stream registration failed: The operation couldn\u2019t be completed. "
         "(CMIOExtensionErrorDomain error -50.)",
         "OstrelCamera.cpp"},
        {"no pixel buffer pool", "CVPixelBufferPoolCreate", "Ostrel camera buffer allocation failed",
         "OstrelCamera.cpp"},
        {"no format description", "CMVideoFormatDescriptionCreate", "Ostrel camera buffer allocation failed",
         "OstrelCamera.cpp"},
    };
    // The process id keeps test runs going on at the same time from overwriting each other's file.
    const fs::path world =
        fs::temp_directory_path() / ("ostrel-camera-world-" + std::to_string(getpid()) + ".json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is destroyed at the end of this statement, so the file is complete
        // before the child starts. Each case replaces the previous contents.
        std::ofstream(world) << nlohmann::json{{"faults", {{{"call", c.call}, {"status", -50}}}}}.dump();
        ExtensionProcess process(world.string());
        EXPECT_EQ(process.publication(), ""); // closed unwritten: the service never started
        const std::string errors = process.errors();
        // The comparison stops before the line number, so moving code within the named source file
        // does not break the test.
        const std::string expected =
            std::string("Fatal error: ") + c.message + ": file " + c.file + ", line ";
        EXPECT_EQ(errors.substr(0, expected.size()), expected);
        EXPECT_TRUE(errors.ends_with("\n"));
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
        // No signal is sent here, so SIGABRT must come from the process itself. Its errors were
        // read to the end first.
        const int status = process.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    }
    fs::remove(world);
}

// The death test runs the call in a child process and matches that child's standard error. The
// location expected is this file, the caller of fatalError, by name without its directory.
TEST(CameraFatalError, WritesMessageAndLocationThenEndsAbnormally) {
    EXPECT_DEATH(ostrel::camera::fatalError("Ostrel camera buffer allocation failed"),
                 "^Fatal error: Ostrel camera buffer allocation failed: file "
                 "CameraExtensionProcessTests\\.cpp, line [0-9]+\n$");
}

} // namespace
