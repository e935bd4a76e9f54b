// The built bridge as the host application uses it: a child process with
// pipes on standard input, output and error, shaped by the platform's world
// setting. Every line it writes must parse as JSON; nothing may appear on
// standard error.
#include "PacketBytes.hpp"

#include <OstrelTesting/ProductWorld.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Each test starts the bridge as a child process, feeds it packets through a pipe and compares the
// lines it writes and its exit code with what the case expects. RelayProcess owns the child and
// its three pipes; its readLine() and wait() both go through pollOutputs(), which collects
// standard output and standard error side by side. The helper run() wraps a whole session for the
// tests built on tables of cases, with a second thread writing the input, and returns a
// Transcript. Tests that depend on exact bytes or on the moment a line arrives drive RelayProcess
// themselves. The simulated devices are configured through a temporary world file, which has to
// exist before the child starts and outlive it.
extern char** environ;

namespace ostrel::relay {
namespace {

using nlohmann::json;
using test::Bytes;

// Limits one whole call of readLine() or wait(), not one poll, so a bridge that hangs fails the
// test instead of blocking it.
constexpr auto timeout = std::chrono::seconds(60);

// A world file for OSTREL_PLATFORM_WORLD: ours, shaped by `shaping`;
// removed with the object.
class WorldFile {
public:
    // The shaping is JSON text, and "{}" asks for no changes. A failure throws, so a test does not
    // start the bridge with an incomplete world.
    explicit WorldFile(const std::string& shaping) {
        const std::string document = ostrel::testing::productWorldDocument(shaping);
        // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char name[] = "/tmp/ostrel-relay-world-XXXXXX";
        const int descriptor = ::mkstemp(name);
        if (descriptor < 0)
            throw std::runtime_error("mkstemp");
        path = name;
        // One write has to take the whole document; a short count is treated as a failure just
        // like -1.
        const ssize_t written = ::write(descriptor, document.data(), document.size());
        ::close(descriptor);
        if (written != static_cast<ssize_t>(document.size()))
            throw std::runtime_error("world file");
    }
    ~WorldFile() { ::unlink(path.c_str()); }
    std::string path;
};

// Owns one running bridge. The usual order is write(), closeInput(), readLine() until it returns
// nothing, then wait(); the destructor copes with a test that leaves at any point in between.
class RelayProcess {
public:
    // Each entry of `settings` is a complete NAME=value string for the child's environment.
    RelayProcess(const std::vector<std::string>& arguments, const std::string& world = "{}",
                 const std::vector<std::string>& settings = {})
        : worldFile(world) {
        // In each pair, index 0 is the read end and index 1 the write end. The parent keeps
        // input[1], output[0] and error[0] and closes the other three after the spawn; if it kept
        // output[1] or error[1], the matching pipe would never report its end.
        int input[2], output[2], error[2];
        // O_CLOEXEC keeps the original descriptors out of the child. Without it the child would
        // inherit the write end of its own standard input and would not see that input end.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
            ::pipe2(error, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry the close-on-exec flag, so exactly these three
        // survive into the bridge.
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
        // The host gives the bridge default signal dispositions; this test ignores SIGPIPE itself.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so SIGPIPE must be listed to be reset. The
        // set has an effect only together with POSIX_SPAWN_SETSIGDEF below.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> texts{OSTREL_RELAY_PATH};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        // The pointers refer to the storage of the strings in `texts`, so that vector must not
        // change from here until posix_spawn has returned. The list ends with a null pointer, as
        // exec requires.
        std::vector<char*> argv;
        for (auto& text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        // The test's own entries come before the inherited ones, so a lookup that takes the first
        // match finds the test's value.
        std::vector<std::string> environment{"OSTREL_PLATFORM_WORLD=" + worldFile.path};
        environment.insert(environment.end(), settings.begin(), settings.end());
        for (char** variable = environ; *variable != nullptr; ++variable) {
            // An inherited world setting is left out, or the child would get two entries with the
            // same name.
            if (!std::string_view(*variable).starts_with("OSTREL_PLATFORM_WORLD="))
                environment.emplace_back(*variable);
        }
        std::vector<char*> envp;
        for (auto& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        // posix_spawn returns its error number and does not set errno. The result is examined only
        // after the attributes are destroyed and the child's pipe ends closed, so that happens on
        // success and on failure.
        const int spawned =
            posix_spawn(&pid, OSTREL_RELAY_PATH, &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(input[0]);
        ::close(output[1]);
        ::close(error[1]);
        inputEnd = input[1];
        outputEnd = output[0];
        errorEnd = error[0];
        if (spawned != 0)
            throw std::runtime_error("posix_spawn");
    }

    // Input is closed first, then a child that has not been reaped yet is killed, so an assertion
    // that leaves a test early does not leave a bridge running.
    ~RelayProcess() {
        closeInput();
        kill();
        ::close(outputEnd);
        ::close(errorEnd);
    }

    void kill() {
        // A value in exitCode means the child has been reaped. Its process number may then belong
        // to another process, so no signal may be sent to it.
        if (pid > 0 && !exitCode) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // Marks the child as reaped; -1 cannot be confused with a real exit status, which is 0
            // to 255.
            exitCode = -1;
        }
    }

    // Writes everything, or stops quietly when the bridge has stopped reading.
    void write(const Bytes& bytes) {
        // A pipe may take only part of a large packet, so the loop goes on from the offset
        // reached.
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t written = ::write(inputEnd, bytes.data() + offset, bytes.size() - offset);
            if (written < 0 && errno == EINTR)
                continue;
            // Typically EPIPE, after the bridge has closed its end or died. It arrives as an error
            // code only because the fixture ignores SIGPIPE; otherwise the signal would end the
            // test program.
            if (written <= 0)
                return;
            offset += static_cast<std::size_t>(written);
        }
    }

    // This is the last write end of the pipe, so closing it is how the bridge learns that the
    // input is over.
    void closeInput() {
        if (inputEnd >= 0)
            ::close(inputEnd);
        // Makes a second call harmless: the destructor calls this again, and by then the old
        // number could belong to another open file.
        inputEnd = -1;
    }

    // The next whole line from standard output, or nothing at its end.
    std::optional<std::string> readLine() {
        // Fixed once per call, so output that trickles in without a line feed cannot extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Buffered text is searched before polling, because one read may bring several lines.
            // With "a\nb" pending, this returns "a\n" and leaves "b" for later.
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                return line;
            }
            // Text without a final line feed is not returned as a line. It stays in `pending`,
            // where run() checks for it.
            if (outputEnded)
                return std::nullopt;
            pollOutputs(deadline);
        }
    }

    // Waits for both outputs to end and the process to exit.
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Both pipes are emptied before waitpid; a child blocked on a full pipe could not exit.
        while (!outputEnded || !errorEnded)
            pollOutputs(deadline);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A death by signal is reported the way shells do it: SIGKILL, which is 9, gives 137.
        // Setting exitCode also turns a later kill() into a no-op.
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *exitCode;
    }

    std::string pending;   // standard output not yet taken as lines
    std::string errorText; // everything on standard error

private:
    void pollOutputs(std::chrono::steady_clock::time_point deadline) {
        // The cast truncates, so less than a millisecond left counts as zero and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("the bridge did not answer in time");
        // poll skips negative descriptors. A pipe that has ended would otherwise be reported as
        // ready every time and turn the wait into a busy loop.
        pollfd descriptors[2] = {{outputEnded ? -1 : outputEnd, POLLIN, 0},
                                 {errorEnded ? -1 : errorEnd, POLLIN, 0}};
        // After EINTR `revents` is still 0, so both drains do nothing and the caller polls again
        // with the same deadline.
        if (::poll(descriptors, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            throw std::runtime_error("poll");
        // Standard error is read even while the caller only wants a line of output, so a full
        // error pipe cannot stall the bridge.
        drain(descriptors[0], outputEnd, pending, outputEnded);
        drain(descriptors[1], errorEnd, errorText, errorEnded);
    }

    static void drain(const pollfd& descriptor, int end, std::string& into, bool& ended) {
        // Any event leads to a read, not only POLLIN: a closed pipe may report just POLLHUP, and
        // only a read that returns 0 confirms the end.
        if (descriptor.fd < 0 || descriptor.revents == 0)
            return;
        char buffer[4096];
        // One read per poll result, because a second might block. Longer output is picked up in
        // the next round of the caller's loop.
        const ssize_t got = ::read(end, buffer, sizeof buffer);
        if (got > 0)
            into.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            ended = true;
    }

    // Built before the constructor's body spawns the child and destroyed after the destructor's
    // body has dealt with it, so the file exists for as long as the bridge runs.
    WorldFile worldFile;
    pid_t pid = -1;
    int inputEnd = -1;
    int outputEnd = -1;
    int errorEnd = -1;
    bool outputEnded = false;
    bool errorEnded = false;
    // Empty until the child has been reaped by wait() or kill().
    std::optional<int> exitCode;
};

// What one session produced. The exit code stays -1 if the bridge did not finish in time.
struct Transcript {
    std::vector<json> lines;
    int exitCode = -1;
};

// Runs the bridge to its end with `input` written by a thread (it may not fit a pipe).
Transcript run(const std::vector<std::string>& arguments, const std::string& world = "{}",
               const Bytes& input = {}) {
    RelayProcess relay(arguments, world);
    // Writing and reading must overlap: with more input than a pipe holds, a single thread could
    // block in write() while the bridge blocks on its own output. The thread uses only the input
    // end, and this function leaves that end alone until the join.
    std::thread writer([&] {
        relay.write(input);
        relay.closeInput();
    });
    Transcript transcript;
    try {
        while (const auto line = relay.readLine()) {
            EXPECT_TRUE(json::accept(*line)) << "not a JSON line: " << *line;
            EXPECT_EQ(line->find('\n'), line->size() - 1);
            // Parsing with exceptions off turns a bad line into a discarded value. A parse
            // exception is not a std::runtime_error, so it would pass the catch below and destroy
            // a thread that has not been joined, which terminates the program.
            transcript.lines.push_back(json::parse(*line, nullptr, false));
        }
        transcript.exitCode = relay.wait();
    } catch (const std::runtime_error& error) {
        ADD_FAILURE() << error.what();
        relay.kill(); // the writer then fails with EPIPE and ends
    }
    // Has to come before `relay` goes out of scope, because the thread works on it by reference.
    writer.join();
    EXPECT_EQ(relay.pending, "") << "output after the last line feed";
    EXPECT_EQ(relay.errorText, "") << "the bridge wrote to standard error";
    return transcript;
}

class RelayProcessTest : public ::testing::Test {
protected:
    // Writing to a bridge that has already exited then returns EPIPE, which RelayProcess::write()
    // treats as the end.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

// A braced list of pairs that start with a string becomes a JSON object, so ack(1, true) is
// {"ack":1,"accepted":true}. Comparing such values ignores the order of the keys.
const json ready = {{"state", "ready"}};
json ack(int kind, bool accepted) {
    return {{"ack", kind}, {"accepted", accepted}};
}
json error(const char* message) {
    return {{"error", message}};
}

// Matching is exact: case, a trailing blank or a second word each lead to the same single error
// line and exit code 1.
TEST_F(RelayProcessTest, AnythingButOneKnownCommandWordIsAnUnknownCommand) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"no argument", {}},
        {"status and another word", {"status", "camera"}},
        {"stream and another word", {"stream", "stream"}},
        {"capital S", {"Status"}},
        {"all capitals", {"STATUS"}},
        {"STREAM", {"STREAM"}},
        {"empty word", {""}},
        {"trailing blank", {"status "}},
        {"not UTF-8", {"\xFF\xFE"}},
        {"unknown word", {"play"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Transcript transcript = run(c.arguments);
        EXPECT_EQ(transcript.lines, std::vector<json>{error("Unknown device command")});
        EXPECT_EQ(transcript.exitCode, 1);
    }
}

// Works on the raw text instead of using run(), because comparing parsed objects would not notice
// swapped keys or added blanks.
TEST_F(RelayProcessTest, StatusReportsEachDeviceInEveryWorld) {
    struct Case {
        const char* name;
        const char* world;
        bool camera;
        bool microphone;
    };
    // A platform call that fails makes its device count as absent and is not an error of the
    // command. With the unreadable device list the line is {"camera":false,"microphone":true}, and
    // the exit code is still 0.
    const Case cases[] = {
        {"both installed", "{}", true, true},
        {"only the camera", R"({"microphone":{"present":false}})", true, false},
        {"only the microphone", R"({"camera":{"present":false}})", false, true},
        {"neither", R"({"camera":{"present":false},"microphone":{"present":false},"otherCameras":0})", false,
         false},
        {"camera UID in lower case", R"({"camera":{"uidInLowerCase":true}})", true, true},
        {"an unreadable UID first", R"({"unreadableCameraUID":true,"otherCameras":2})", true, true},
        {"UID translation fails", R"({"uidTranslationFails":true})", true, false},
        {"device list unreadable",
         R"({"faults":[{"call":"CMIOObjectGetPropertyDataSize:kCMIOHardwarePropertyDevices","status":-50}]})",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayProcess relay({"status"}, c.world);
        relay.closeInput();
        const auto line = relay.readLine();
        // The exact line: compact, camera first as the host's examples show it.
        EXPECT_EQ(line, std::string("{\"camera\":") + (c.camera ? "true" : "false") +
                            ",\"microphone\":" + (c.microphone ? "true" : "false") + "}\n");
        EXPECT_EQ(relay.readLine(), std::nullopt);
        EXPECT_EQ(relay.wait(), 0);
        EXPECT_EQ(relay.errorText, "");
    }
}

// Cases whose start fails expect the error line alone, without a ready line, even when packets are
// waiting. Where a platform call caused the failure, its status stands in parentheses in the
// message.
TEST_F(RelayProcessTest, StreamTranscripts) {
    struct Case {
        const char* name;
        std::string world;
        Bytes input;
        std::vector<json> lines;
        int exitCode;
    };
    const auto packets = [](const std::function<void(Bytes&)>& build) {
        Bytes bytes;
        build(bytes);
        return bytes;
    };
    const std::string undrained = R"({"camera":{"sinkQueueCapacity":2,"sinkConsumer":"none"}})";
    // Where the input stops matters: at a packet boundary or inside a header it is a normal end
    // with exit code 0, while inside a payload it is an error with exit code 1.
    std::vector<Case> cases = {
        {"input ends right after ready", "{}", {}, {ready}, 0},
        {"input ends inside a header", "{}", Bytes{'O', 'S', 'T', '1', 2}, {ready}, 0},
        {"both kinds in order, a full queue drops the third frame",
         undrained,
         packets([](Bytes& b) {
             // Frames 1 and 2 fill the queue's two places, so frame 3 is answered with accepted
             // false. The audio around it is still accepted and the exit code is 0, since a
             // dropped frame does not end the stream.
             test::appendVideo(b, 1);
             test::appendAudio(b, 1);
             test::appendVideo(b, 2);
             test::appendAudio(b, 4'096);
             test::appendVideo(b, 3);
             test::appendAudio(b, 100);
         }),
         {ready, ack(1, true), ack(2, true), ack(1, true), ack(2, true), ack(1, false), ack(2, true)},
         0},
        {"a camera that never drains",
         R"({"camera":{"sinkQueue":"full"}})",
         packets([](Bytes& b) { test::appendVideo(b, 1); }),
         {ready, ack(1, false)},
         0},
        {"a queue that refuses",
         R"({"camera":{"sinkQueue":"refuse"}})",
         packets([](Bytes& b) { test::appendVideo(b, 1); }),
         {ready, ack(1, false)},
         0},
        {"a video payload cut short",
         "{}",
         packets([](Bytes& b) {
             test::appendAudio(b, 2);
             test::appendVideo(b, 1);
             b.resize(b.size() - 1'000'000);
         }),
         {ready, ack(2, true), error("Incomplete media packet")},
         1},
        {"an audio payload cut short",
         "{}",
         packets([](Bytes& b) {
             // A single missing byte is enough for the packet to get an error instead of an
             // acknowledgement.
             test::appendAudio(b, 2);
             b.pop_back();
         }),
         {ready, error("Incomplete media packet")},
         1},
        {"a bad packet after a good one",
         "{}",
         packets([](Bytes& b) {
             // The refused header is followed by its 12 payload bytes and a good packet. That last
             // packet gets no acknowledgement, because the bridge stops at the first bad header
             // and does not look for the next one.
             test::appendAudio(b, 2);
             test::appendHeader(b, 2, 12);
             b.resize(b.size() + 12);
             test::appendAudio(b, 2);
         }),
         {ready, ack(2, true), error("Invalid media packet")},
         1},
        {"camera missing",
         R"({"camera":{"present":false}})",
         packets([](Bytes& b) { test::appendAudio(b, 2); }),
         {error("Install and enable both Ostrel devices before starting")},
         1},
        {"microphone missing",
         R"({"microphone":{"present":false}})",
         {},
         {error("Install and enable both Ostrel devices before starting")},
         1},
        {"the sink stream does not start",
         R"({"faults":[{"call":"CMIODeviceStartStream","status":-50}]})",
         {},
         {error("Start camera input (-50)")},
         1},
        {"no HAL output unit",
         R"({"halOutputComponent":false})",
         {},
         {error("CoreAudio output is unavailable")},
         1},
        {"the microphone cannot be selected",
         R"({"faults":[{"call":"AudioUnitSetProperty:kAudioOutputUnitProperty_CurrentDevice","status":-10851}]})",
         {},
         {error("Select Ostrel audio (-10851)")},
         1},
        {"the second frame cannot be allocated",
         R"({"faults":[{"call":"CVPixelBufferPoolCreatePixelBuffer","status":-6690,"afterCalls":1}]})",
         packets([](Bytes& b) {
             // With afterCalls 1 the first buffer is created and the second request fails, so
             // neither the second frame nor the audio behind it is acknowledged.
             test::appendVideo(b, 1);
             test::appendVideo(b, 2);
             test::appendAudio(b, 2);
         }),
         {ready, ack(1, true), error("Allocate frame (-6690)")},
         1},
        {"locking gives no memory",
         R"({"faults":[{"call":"CVPixelBufferGetBaseAddress","status":-1}]})",
         packets([](Bytes& b) { test::appendVideo(b, 1); }),
         {ready, error("Camera frame buffer is unusable")},
         1},
    };
    // Every header the intake must refuse, each after one good packet.
    struct Invalid {
        const char* name;
        std::uint32_t kind;
        std::uint32_t length;
        std::array<std::uint8_t, 4> magic;
    };
    // The two video rows lie one byte either side of 3,686,400, so the length has to match exactly
    // and not just stay under a limit.
    const Invalid invalids[] = {
        {"audio length 0", 2, 0, mediaPacketMagic},
        {"audio length 12", 2, 12, mediaPacketMagic},
        {"audio length 32,776", 2, 32'776, mediaPacketMagic},
        {"video length 3,686,399", 1, 3'686'399, mediaPacketMagic},
        {"video length 3,686,401", 1, 3'686'401, mediaPacketMagic},
        {"kind 0", 0, 8, mediaPacketMagic},
        {"kind 3", 3, 8, mediaPacketMagic},
        {"magic reversed", 2, 8, {'1', 'T', 'S', 'O'}},
    };
    for (const auto& invalid : invalids) {
        Bytes bytes;
        test::appendAudio(bytes, 1);
        test::appendHeader(bytes, invalid.kind, invalid.length, invalid.magic);
        // Bytes after the header make sure it is refused for what it says and not because the
        // input stops there.
        bytes.resize(bytes.size() + 64, 0);
        cases.push_back({invalid.name, "{}", bytes, {ready, ack(2, true), error("Invalid media packet")}, 1});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Transcript transcript = run({"stream"}, c.world, c.input);
        EXPECT_EQ(transcript.lines, c.lines);
        EXPECT_EQ(transcript.exitCode, c.exitCode);
    }
}

// A host may start the next run as soon as it reads the error line, so both
// devices must be free by then. The platform's trace records the device
// events as they happen; at the moment the error line arrives the trace must
// already hold the whole teardown, in its order.
TEST_F(RelayProcessTest, DevicesAreReleasedBeforeTheErrorLine) {
    char name[] = "/tmp/ostrel-relay-trace-XXXXXX";
    const int descriptor = ::mkstemp(name);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    const std::string trace = name;
    // Reads the file from the start on each call, so the result is everything traced up to that
    // moment.
    const auto traced = [&] {
        std::ifstream file(trace);
        std::vector<std::string> events;
        for (std::string event; std::getline(file, event);)
            events.push_back(event);
        return events;
    };
    {
        RelayProcess relay({"stream"}, R"({"camera":{"sinkConsumer":"immediate"}})",
                           {"OSTREL_PLATFORM_TRACE=" + trace});
        EXPECT_EQ(relay.readLine(), std::optional<std::string>("{\"state\":\"ready\"}\n"));
        Bytes bytes;
        test::appendVideo(bytes, 1);
        // Removes the end of the payload, so the error appears only once closeInput() has ended
        // the input.
        bytes.resize(bytes.size() - 1000);
        relay.write(bytes);
        relay.closeInput();
        EXPECT_EQ(relay.readLine(), std::optional<std::string>("{\"error\":\"Incomplete media packet\"}\n"));
        // Must be read before wait(): after the process has exited, the trace would look the same
        // even if the teardown had followed the error line. The devices go down in reverse order,
        // audio first, because the camera was started first.
        EXPECT_EQ(traced(), (std::vector<std::string>{"camera sink started", "audio output started",
                                                      "audio output stopped", "audio output disposed",
                                                      "camera sink stopped", "camera sink queue released"}));
        EXPECT_EQ(relay.wait(), 1);
    }
    ::unlink(trace.c_str());
}

// The host may wait for each line before it writes on: every line must be
// flushed as soon as it is written, the ready line before any input exists.
TEST_F(RelayProcessTest, EachLineArrivesBeforeTheNextPacketIsSent) {
    // Writing and reading alternate on this one thread. A line held back in a buffer would make
    // readLine() run into its deadline and throw.
    RelayProcess relay({"stream"}, R"({"camera":{"sinkConsumer":"immediate"}})");
    EXPECT_EQ(relay.readLine(), std::optional<std::string>("{\"state\":\"ready\"}\n"));
    // Each pair holds whether the packet is video and the seed of its picture; audio ignores the
    // seed.
    const std::vector<std::pair<bool, std::uint8_t>> packets = {{true, 1}, {false, 0}, {true, 2}, {false, 0}};
    for (const auto& [video, seed] : packets) {
        Bytes bytes;
        if (video)
            test::appendVideo(bytes, seed);
        else
            test::appendAudio(bytes, 480);
        relay.write(bytes);
        const auto line = relay.readLine();
        // Stops here if the output has ended, since the next line dereferences the optional.
        ASSERT_TRUE(line.has_value());
        const json report = json::parse(*line);
        EXPECT_EQ(report["ack"], video ? 1 : 2);
        EXPECT_EQ(report["accepted"], true);
    }
    relay.closeInput();
    EXPECT_EQ(relay.readLine(), std::nullopt);
    EXPECT_EQ(relay.wait(), 0);
    EXPECT_EQ(relay.errorText, "");
}

} // namespace
} // namespace ostrel::relay
