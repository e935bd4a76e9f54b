// The code-signing services in a machine (OSTREL_PLATFORM_ROOT set): code
// objects of real processes found by the kernel's pid, verified by their
// signatures against the anchors of the machine's Trust folder.
#include "GuestCode.hpp"
#include "SigningTestSupport.hpp"

#include <OstrelCodeSignature/CodeVerifier.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelTesting/ProductWorld.hpp>
#include <Security/Security.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

using namespace signing_test;
namespace signing = ostrel::platform::signing;

namespace {

// Three conditions joined by "and": the anchor, the identifier and the team in the leaf
// certificate's subject.OU. The case table below breaks each one alone, and each break must give
// errSecCSReqFailed.
const std::string bridgeRequirement = std::string("anchor apple generic and identifier \"") +
                                      BRIDGE_IDENTIFIER + "\" and certificate leaf[subject.OU] = \"" +
                                      TEAM_IDENTIFIER + "\"";
const std::string cameraRequirement = std::string("anchor apple generic and identifier \"") +
                                      CAMERA_IDENTIFIER + "\" and certificate leaf[subject.OU] = \"" +
                                      TEAM_IDENTIFIER + "\"";

// A child process speaking lines on pipes. It ends when its input closes;
// the destructor closes the input, kills what still runs and reaps it, so a
// failing test leaves nothing behind.
class ChildProcess {
public:
    ChildProcess(const fs::path& program, std::vector<std::string> arguments,
                 std::vector<std::string> settings = {}) {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> environment;
        for (std::string& setting : settings)
            environment.push_back(setting.data());
        environment.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("Cannot start " + program.string());
        }
    }
    ~ChildProcess() { finish(true); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line without its end, or "" at the end of the output. The
    // long poll is a guard against a hung child, not a wait for an event.
    std::string readLine() {
        std::string line;
        char c = 0;
        while (true) {
            // Reading byte by byte takes nothing beyond the newline, so no buffer has to be kept
            // between calls. The 30 seconds apply to each byte, not to the line. On a timeout or
            // the end of output, whatever was collected is returned, so a cut line looks like a
            // whole one.
            pollfd ready{output_, POLLIN, 0};
            if (poll(&ready, 1, 30'000) <= 0 || read(output_, &c, 1) != 1)
                return line;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
    }

    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        // A failed ASSERT leaves only this function; the calling test goes on to its next step.
        ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Closes the input and waits for the end; `kill` ends it at once.
    void finish(bool kill = false) {
        // The input has to close before waitpid: a child that runs until its input ends would
        // otherwise never exit.
        if (input_ >= 0)
            close(input_);
        input_ = -1;
        if (pid_ > 0) {
            // The pid cannot belong to a stranger here, because an ended child keeps its pid until
            // waitpid reaps it.
            if (kill)
                ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        // With the pid and both descriptors at -1, a second call does nothing. The destructor
        // relies on this after a test has called finish() itself.
        pid_ = -1;
        if (output_ >= 0)
            close(output_);
        output_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

class MachineCodeSigning : public ::testing::Test {
public: // the rows of case tables reach the fixture
    void SetUp() override {
        ostrel::platform::testing::reset();
        ostrel::platform::testing::enterMachine(root.path());
        authority = makeAuthority(root.path() / "keys", "Test Anchor", TEAM_IDENTIFIER);
        trust(root.path() / "Trust", authority);
        fs::copy_file(BUILD_ANCHOR, root.path() / "Trust" / "build-anchor.pem");
    }
    void TearDown() override {
        ostrel::platform::testing::leaveMachine();
        ostrel::platform::testing::reset();
    }

    // Each caller gets its own copy to sign, alter or rename, so the built test program stays as
    // it is.
    fs::path program(const std::string& name) const {
        return copyExecutable(SIGNING_TEST_PROGRAM, root.path() / "bin" / name);
    }

    // Takes a code object rather than a pid, so a test can check one it has held since before the
    // process changed. A requirement that does not parse returns its own error before any validity
    // check.
    static OSStatus checkCode(SecCodeRef code, const std::string& text) {
        CFStringRef string =
            CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
        SecRequirementRef requirement = nullptr;
        OSStatus status = SecRequirementCreateWithString(string, kSecCSDefaultFlags, &requirement);
        CFRelease(string);
        if (status != errSecSuccess)
            return status;
        status = SecCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
        CFRelease(requirement);
        return status;
    }

    // The whole check a sink stream makes of a client: code by pid, requirement, validity.
    static OSStatus check(pid_t pid, const std::string& text = bridgeRequirement) {
        OSStatus status = errSecSuccess;
        SecCodeRef code = ostrel::platform::testsupport::copyGuestCode(pid, status);
        if (status != errSecSuccess)
            return status;
        status = checkCode(code, text);
        CFRelease(code);
        return status;
    }

    // ChildProcess objects are locals of the test bodies, so the children are gone before this
    // folder is.
    TemporaryFolder root;
    TestAuthority authority;
};

TEST_F(MachineCodeSigning, ChecksRunningProcessesAgainstTheBridgeRequirement) {
    // Signed as the bridge under the trusted anchor by a code-signing
    // certificate whose team is the bridge's followed by `extension`: only
    // the team clause stands between it and the requirement.
    const auto teamExtendedBy = [](std::string extension) {
        return [extension](MachineCodeSigning& test) {
            std::string name = "team";
            // Appended piece by piece: GCC 12 at -O3 misreads "-" + a
            // temporary string as an overlapping copy (-Wrestrict).
            for (const char c : extension) {
                name += '-';
                name += std::to_string(static_cast<unsigned char>(c));
            }
            const KeyPairFiles certificate =
                issueCertificate(test.authority.anchor, TEAM_IDENTIFIER + extension, "codeSigning",
                                 test.root.path() / "teams", name);
            const fs::path file = test.program(name);
            sign(file, BRIDGE_IDENTIFIER, certificate);
            return std::vector<std::string>{file.string()};
        };
    };
    struct Case {
        const char* name;
        // Prepares the executable; returns what to run and its arguments.
        std::function<std::vector<std::string>(MachineCodeSigning& test)> prepare;
        const char* firstLine;
        OSStatus expected;
    };
    const Case cases[] = {
        {"the bridge as built",
         [](MachineCodeSigning&) {
             return std::vector<std::string>{BUILT_BRIDGE, "stream"};
         },
         R"({"state":"ready"})", errSecSuccess},
        {"a copy of the built bridge",
         [](MachineCodeSigning& test) {
             // The copy finds the platform's libraries where the build's bridge does.
             fs::create_directory_symlink(fs::path(BUILT_BRIDGE).parent_path().parent_path() / "lib",
                                          test.root.path() / "lib");
             const fs::path copy = copyExecutable(BUILT_BRIDGE, test.root.path() / "bin" / "OstrelRelay");
             return std::vector<std::string>{copy.string(), "stream"};
         },
         R"({"state":"ready"})", errSecSuccess},
        {"a program signed as the bridge",
         [](MachineCodeSigning& test) {
             const fs::path file = test.program("bridge");
             sign(file, BRIDGE_IDENTIFIER, test.authority.team);
             return std::vector<std::string>{file.string()};
         },
         "ready", errSecSuccess},
        {"an unsigned copy",
         [](MachineCodeSigning& test) { return std::vector<std::string>{test.program("unsigned").string()}; },
         "ready", errSecCSUnsigned},
        {"a copy with one byte changed",
         [](MachineCodeSigning& test) {
             const fs::path file = test.program("changed");
             const auto imageSize = static_cast<long>(fs::file_size(file));
             sign(file, BRIDGE_IDENTIFIER, test.authority.team);
             // The last byte of the image: section headers, which the loader never reads.
             flipByte(file, imageSize - 1);
             return std::vector<std::string>{file.string()};
         },
         "ready", errSecCSSignatureFailed},
        {"signed under an untrusted anchor",
         [](MachineCodeSigning& test) {
             const TestAuthority stranger =
                 makeAuthority(test.root.path() / "stranger", "Stranger Anchor", TEAM_IDENTIFIER);
             const fs::path file = test.program("stranger");
             sign(file, BRIDGE_IDENTIFIER, stranger.team);
             return std::vector<std::string>{file.string()};
         },
         "ready", errSecCSReqFailed},
        {"signed as another identifier",
         [](MachineCodeSigning& test) {
             const fs::path file = test.program("other-identifier");
             sign(file, CAMERA_IDENTIFIER, test.authority.team);
             return std::vector<std::string>{file.string()};
         },
         "ready", errSecCSReqFailed},
        {"signed by a certificate of the team issued as the extended ones are", teamExtendedBy(""), "ready",
         errSecSuccess},
        {"signed for the team extended by a letter", teamExtendedBy("X"), "ready", errSecCSReqFailed},
        {"signed for the team with a trailing space", teamExtendedBy(" "), "ready", errSecCSReqFailed},
        {"signed for the team followed by a NUL byte", teamExtendedBy(std::string(1, '\0')), "ready",
         errSecCSReqFailed},
        {"signed for another team",
         [](MachineCodeSigning& test) {
             const TestAuthority otherTeam =
                 makeAuthority(test.root.path() / "other-team", "Test Anchor 2", "OTHERTEAM1");
             trust(test.root.path() / "Trust", otherTeam);
             const fs::path file = test.program("other-team");
             sign(file, BRIDGE_IDENTIFIER, otherTeam.team);
             return std::vector<std::string>{file.string()};
         },
         "ready", errSecCSReqFailed},
    };
    // The bridge gets ready only where both devices are there: an in-process
    // world with ours, given to it explicitly (this process's machine has no service).
    const fs::path world = root.path() / "world.json";
    std::ofstream(world) << ostrel::testing::productWorldDocument().dump() << "\n";
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> command = row.prepare(*this);
        ChildProcess child(command.front(), command, {"OSTREL_PLATFORM_WORLD=" + world.string()});
        ASSERT_EQ(child.readLine(), row.firstLine) << "a signed program still runs";
        EXPECT_EQ(check(child.pid()), row.expected);
    }
}

TEST_F(MachineCodeSigning, AProcessCannotPassAsAnother) {
    const fs::path signedProgram = program("signed");
    sign(signedProgram, BRIDGE_IDENTIFIER, authority.team);
    const fs::path unsignedProgram = program("unsigned");

    // Named after the bridge: the kernel's executable is what counts, not argv[0].
    ChildProcess impostor(unsignedProgram, {BUILT_BRIDGE, "stream"});
    ASSERT_EQ(impostor.readLine(), "ready");
    EXPECT_EQ(check(impostor.pid()), errSecCSUnsigned);

    // A signed file moved over the path of the running one changes nothing:
    // the process still runs what it started from.
    fs::copy_file(signedProgram, root.path() / "bin" / "swap", fs::copy_options::overwrite_existing);
    // A rename swaps the directory entry and leaves the running file alone. A check that read the
    // file at this path would now find the bridge's signature and pass.
    fs::rename(root.path() / "bin" / "swap", unsignedProgram);
    EXPECT_EQ(check(impostor.pid()), errSecCSUnsigned);

    // The world's scripted identities do not reach a machine's processes.
    ostrel::platform::testing::World world;
    // This entry gives the impostor's pid the bridge's identifier and team, so a check that
    // consulted it would not report unsigned code.
    world.codeIdentities = {{impostor.pid(), true, BRIDGE_IDENTIFIER, TEAM_IDENTIFIER,
                             ostrel::platform::testing::CodeAnchor::appleGeneric, true}};
    ostrel::platform::testing::setWorld(world);
    EXPECT_EQ(check(impostor.pid()), errSecCSUnsigned);
}

TEST_F(MachineCodeSigning, ACodeObjectIsTheProcessAsItWasFound) {
    const fs::path signedProgram = program("signed");
    sign(signedProgram, BRIDGE_IDENTIFIER, authority.team);
    const fs::path unsignedProgram = program("unsigned");

    ChildProcess child(signedProgram, {signedProgram.string()});
    ASSERT_EQ(child.readLine(), "ready");
    OSStatus status = errSecSuccess;
    SecCodeRef code = ostrel::platform::testsupport::copyGuestCode(child.pid(), status);
    ASSERT_EQ(status, errSecSuccess);
    EXPECT_EQ(checkCode(code, bridgeRequirement), errSecSuccess);

    // Replacing the file it started from does not change what runs.
    fs::copy_file(unsignedProgram, root.path() / "bin" / "swap");
    fs::rename(root.path() / "bin" / "swap", signedProgram);
    EXPECT_EQ(checkCode(code, bridgeRequirement), errSecSuccess);
    EXPECT_EQ(check(child.pid()), errSecSuccess);

    // The same pid running another program is another code.
    child.writeLine("exec " + unsignedProgram.string());
    ASSERT_EQ(child.readLine(), "ready");
    EXPECT_EQ(checkCode(code, bridgeRequirement), errSecCSGuestInvalid);
    EXPECT_EQ(check(child.pid()), errSecCSUnsigned);

    const pid_t ended = child.pid();
    child.finish();
    EXPECT_EQ(checkCode(code, bridgeRequirement), errSecCSGuestInvalid);
    EXPECT_EQ(check(ended), errSecCSNoSuchCode);
    CFRelease(code);
}

// The pid of an ended process given to the next one, made to happen for
// real in a pid namespace where the next pid can be chosen. The second
// process runs the very same signed file and may start within the same
// clock tick, so only the process itself tells the two apart.
TEST_F(MachineCodeSigning, ACodeObjectIsNotTheNextProcessGivenItsPid) {
    const std::vector<std::string> namespaceOfItsOwn = {
        UNSHARE_TOOL, "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child"};
    std::string probe;
    for (const std::string& argument : namespaceOfItsOwn)
        probe += argument + " ";
    if (*UNSHARE_TOOL == '\0' || std::system((probe + "/bin/true 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine lets no test make a pid namespace (unshare --user --pid)";
    const fs::path signedProgram = program("signed");
    sign(signedProgram, BRIDGE_IDENTIFIER, authority.team);

    std::vector<std::string> command = namespaceOfItsOwn;
    command.insert(command.end(), {PID_REUSE_CHECKER, root.path().string(), signedProgram.string()});
    ChildProcess checker(command.front(), command);
    std::vector<std::string> checks;
    for (std::string line; !(line = checker.readLine()).empty();)
        checks.push_back(line);
    EXPECT_EQ(checks, (std::vector<std::string>{"reused 1", "ended " + std::to_string(errSecCSGuestInvalid),
                                                "second 0"}));
}

TEST_F(MachineCodeSigning, AnExtensionWithAnEditedInfoFileIsRefused) {
    const fs::path bundle = root.path() / "Library" / "com.ostrel.camera.systemextension";
    const fs::path executable = makeBundle(bundle, program("OstrelCamera"), TEAM_IDENTIFIER);
    // Signing comes after the bundle is made, because the signature also covers the bundle's
    // Info.plist.
    sign(executable, CAMERA_IDENTIFIER, authority.team, bundle);

    ChildProcess extension(executable, {executable.string()});
    ASSERT_EQ(extension.readLine(), "ready");
    EXPECT_EQ(check(extension.pid(), cameraRequirement), errSecSuccess);

    const fs::path info = bundle / "Contents" / "Info.plist";
    std::string text = readFile(info);
    // The 10 is the length of the team identifier being replaced, the same as that of
    // "OTHERTEAM1". If the identifier were not in the text, replace() would throw.
    text.replace(text.find(TEAM_IDENTIFIER), 10, "OTHERTEAM1");
    writeFile(info, text);
    // The process and its executable are untouched; the edit to the file on disk alone turns the
    // earlier success into a refusal.
    EXPECT_EQ(check(extension.pid(), cameraRequirement), errSecCSInfoPlistFailed);
}

TEST_F(MachineCodeSigning, TheBuildSignsTheCameraExtensionAndSealsItsBundle) {
    // Three steps up: from the executable to its folder, to Contents, to the bundle. The sealed
    // paths below are relative to that bundle.
    const fs::path bundle = fs::path(BUILT_CAMERA).parent_path().parent_path().parent_path();
    const signing::CodeVerification verification =
        signing::verifyCodeFile(BUILT_CAMERA, {root.path() / "Trust", bundle});
    EXPECT_EQ(verification.status, errSecSuccess);
    EXPECT_TRUE(verification.anchored);
    EXPECT_EQ(verification.directory.identifier, CAMERA_IDENTIFIER);
    EXPECT_EQ(verification.teamIdentifier, TEAM_IDENTIFIER);
    std::vector<std::string> sealed;
    for (const auto& resource : verification.directory.resources)
        sealed.push_back(resource.path);
    // Compares the whole list in order, so an extra, missing or reordered sealed file fails too.
    EXPECT_EQ(sealed,
              (std::vector<std::string>{"Contents/Info.plist", "Contents/OstrelCamera.entitlements"}));
}

} // namespace
