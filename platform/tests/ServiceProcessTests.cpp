// The platform service as a real process serving a temporary machine root.
#include "ServiceTestSupport.hpp"

#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>
#include <OstrelPlatformService/MessageSocket.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::platform::service::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Runs the built service executable on a temporary machine root and judges it from outside: its
// ready and stopped lines, exit status, error text, file modes, system log and socket replies.
// Service wraps the child process; ServiceProcess supplies only a root, while RunningService also
// starts a service and waits for its ready line. That wait has to come before a test connects, or
// the socket may not be there yet. The parameterised suites run one body over tables of signals,
// malformed senders and control commands, the last by launching the control program as a further
// process.
unsigned modeOf(const std::filesystem::path& path) {
    // Zeroed first, so a path that cannot be read gives mode 0, which matches none of the expected
    // modes.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    // The mask drops the file type bits: a socket's 0140600 becomes 0600.
    return status.st_mode & 0777;
}

// Owns one service process. Constructing it only launches the process; call waitUntilReady()
// before connecting.
class Service {
public:
    explicit Service(const MachineRoot& root, std::vector<std::string> extra = {})
        : process_([&] {
              // Built inside the initializer because process_ needs its full argument list at
              // construction. Extra arguments follow --root.
              std::vector<std::string> arguments{OSTREL_PLATFORM_SERVICE_PATH, "--root",
                                                 root.folder.string()};
              arguments.insert(arguments.end(), extra.begin(), extra.end());
              return arguments;
          }()) {}

    // The ready line, parsed; null when the service did not get ready.
    json waitUntilReady() {
        const std::string line = process_.readLine();
        // With exceptions turned off, text that is not JSON gives a discarded value. The
        // is_object() test must come before value(), which throws on anything but an object.
        json event = json::parse(line, nullptr, false);
        return event.is_object() && event.value("event", "") == "ready" ? event : json();
    }
    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
};

// Leaves starting the service to the test, for cases that prepare the root first or need no
// service at all.
class ServiceProcess : public ::testing::Test {
protected:
    TemporaryRoot temporary;
    // Refers into temporary, so it is valid only as long as the fixture is.
    const MachineRoot& root = temporary.root;
};

TEST_F(ServiceProcess, MakesTheRootPrivateAndTrustsTheAnchorItIsGiven) {
    const auto anchor = temporary.parent() / "anchor.pem";
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // service starts.
    std::ofstream(anchor) << "-----BEGIN CERTIFICATE-----\nstand-in\n-----END CERTIFICATE-----\n";
    Service service(root, {"--trust", anchor.string()});
    const json ready = service.waitUntilReady();
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["socket"], root.socket().string());
    // The pid the service reports must be the launched child's own, so signals sent through
    // process() reach the process that serves.
    EXPECT_EQ(ready["pid"], service.process().pid());
    EXPECT_EQ(modeOf(root.folder), 0700u);
    EXPECT_EQ(modeOf(root.socket()), 0600u);
    // The anchor is copied into the root's trust folder under its own file name, and the copy is
    // private whatever the mode of the source.
    EXPECT_EQ(fileText(root.trust() / "anchor.pem"), fileText(anchor));
    EXPECT_EQ(modeOf(root.trust() / "anchor.pem"), 0600u);
}

TEST_F(ServiceProcess, RefusesARootOpenToOtherUsers) {
    // The umask shapes the mode create_directory gives, so chmod sets 755 explicitly afterwards.
    std::filesystem::create_directory(root.folder);
    ::chmod(root.folder.c_str(), 0755);
    Service service(root);
    // The service must give up by itself; no signal is sent. Waiting first also means the error
    // text is complete when read.
    EXPECT_EQ(service.process().wait(), 1);
    EXPECT_THAT(service.process().readAllErrors(),
                HasSubstr(root.folder.string() + " is open to other users (mode 755)"));
}

TEST_F(ServiceProcess, RefusesASecondServiceOnTheSameRoot) {
    Service first(root);
    // Without this wait the two processes would race for the root and either could be the one
    // refused.
    ASSERT_FALSE(first.waitUntilReady().is_null());
    Service second(root);
    EXPECT_EQ(second.process().wait(), 1);
    // Compared whole, so the second service may print nothing else, and the pid must be that of
    // the first.
    EXPECT_EQ(second.process().readAllErrors(),
              "OstrelPlatformService: another platform service is already serving the machine at " +
                  root.folder.string() + " (pid " + std::to_string(first.process().pid()) + ")\n");
    // A new connection, made after the second service has exited, shows that it left the first
    // one's socket in place.
    EXPECT_TRUE(connectTo(root)->request(protocol::common::ping).ok()) << "the first one still serves";
}

TEST_F(ServiceProcess, RemovesTheStaleSocketOfAKilledService) {
    {
        Service killed(root);
        ASSERT_FALSE(killed.waitUntilReady().is_null());
        // SIGKILL cannot be caught, so the service gets no chance to remove its socket.
        killed.process().signal(SIGKILL);
        // wait() reports death by a signal as the negated signal number: -9 here, where a normal
        // exit gives 0 or more.
        EXPECT_EQ(killed.process().wait(), -SIGKILL);
    }
    ASSERT_TRUE(std::filesystem::exists(root.socket())) << "a killed service leaves its socket";
    Service next(root);
    ASSERT_FALSE(next.waitUntilReady().is_null());
    const ServiceReply reply = connectTo(root)->request(protocol::common::ping);
    ASSERT_TRUE(reply.ok()) << reply.error;
    // The pid shows that the answer comes from the new process behind the replaced socket.
    EXPECT_EQ(reply.body["pid"], next.process().pid());
    EXPECT_THAT(fileText(root.systemLog()), HasSubstr("removed the stale socket"));
}

// One signal and the text the system log must contain after it.
struct EndingCase {
    const char* name;
    int signal;
    const char* logged;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// row.
void PrintTo(const EndingCase& row, std::ostream* out) {
    *out << row.name;
}

class ServiceEnding : public ServiceProcess, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ServiceEnding, EndsCleanlyRemovingItsSocket) {
    const EndingCase& ending = GetParam();
    Service service(root);
    ASSERT_FALSE(service.waitUntilReady().is_null());
    // Connected before the signal, so that the test can also see what an open connection reports
    // when the service ends.
    auto connection = connectTo(root);
    ASSERT_TRUE(connection->request(protocol::common::ping).ok());
    service.process().signal(ending.signal);
    // The ready line has been read already, so this is the next line of output.
    EXPECT_EQ(json::parse(service.process().readLine())["event"], "stopped");
    // Exit status 0 means the signal was handled; an unhandled SIGTERM would give -15.
    EXPECT_EQ(service.process().wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(root.socket()));
    // A connection that once worked reports connectionLost, as distinct from notRunning, which
    // opening without a service gives.
    EXPECT_EQ(connection->request(protocol::common::ping).status, ServiceStatus::connectionLost);
    EXPECT_THAT(fileText(root.systemLog()), HasSubstr(ending.logged));
    Service next(root);
    EXPECT_FALSE(next.waitUntilReady().is_null()) << "the root is free again";
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceEnding,
                         ::testing::Values(EndingCase{"SIGTERM", SIGTERM, "ending on SIGTERM"},
                                           EndingCase{"SIGINT", SIGINT, "ending on SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service is a member, so it starts while the fixture is being built, after the base has made
// the root, and is destroyed before the root is.
class RunningService : public ServiceProcess {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a service
    // that is ready.
    void SetUp() override { ASSERT_FALSE(service.waitUntilReady().is_null()); }
    Service service{root};
};

TEST_F(RunningService, KnowsTheCallerFromTheKernel) {
    const ServiceReply reply = connectTo(root)->request(protocol::common::ping);
    ASSERT_TRUE(reply.ok()) << reply.error;
    // The request carries no identity, so the pid and uid in the reply must come from the
    // connection itself.
    EXPECT_EQ(reply.body["peer"]["pid"], ::getpid());
    EXPECT_EQ(reply.body["peer"]["uid"], ::geteuid());
    EXPECT_EQ(reply.body["root"], root.folder.string());
}

TEST_F(RunningService, SendsEventsAndResponsesInTheOrderItMadeThem) {
    // Two requests in one write; on the wire: the first one's events, its
    // response, then the second's response.
    UniqueFd raw = rawConnection(root);
    // The subscription comes first in the stream; it is what brings the echo events to this
    // connection.
    auto bytes = encodeFrame(Message::request(1, protocol::common::subscribe, {{"topics", {"echo"}}}));
    auto echo = encodeFrame(Message::request(2, protocol::common::echo, {{"events", 3}, {"tag", "first"}}));
    auto second = encodeFrame(Message::request(3, protocol::common::echo, {{"tag", "second"}}));
    bytes.insert(bytes.end(), echo.begin(), echo.end());
    bytes.insert(bytes.end(), second.begin(), second.end());
    // One write carries all three frames, so the service may find the later requests already
    // buffered while it answers the first.
    ASSERT_EQ(::write(raw.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));

    FrameDecoder decoder;
    std::vector<std::string> seen;
    // Six messages are due: the subscribe response, three events and two echo responses.
    while (seen.size() < 6) {
        pollfd ready{raw.get(), POLLIN, 0};
        // poll bounds the wait, so a missing message fails the test rather than hanging it.
        ASSERT_EQ(::poll(&ready, 1, int(std::chrono::milliseconds(failureBound).count())), 1);
        ASSERT_EQ(receiveSome(raw.get(), decoder), ReceiveResult::received);
        // One receive may bring part of a frame or several frames, so the decoder is drained
        // before polling again.
        while (auto message = decoder.next()) {
            if (message->kind == MessageKind::event)
                seen.push_back("event " + message->body["sequence"].dump());
            else
                seen.push_back("response " + std::to_string(message->id));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"response 1", "event 0", "event 1", "event 2", "response 2",
                                              "response 3"}));
}

TEST_F(RunningService, AnswersEachOfManyThreadsOnOneConnection) {
    EventRecorder events;
    auto connection = connectTo(root);
    // Attached before subscribing, so no event can arrive without a recorder.
    events.attach(*connection);
    ASSERT_TRUE(connection->request(protocol::common::subscribe, {{"topics", {"echo"}}}).ok());
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int thread = 0; thread < 4; ++thread)
        threads.emplace_back([&, thread] {
            for (int request = 0; request < 50; ++request) {
                // The thread and request numbers make each body unique, so a reply handed to the
                // wrong caller shows up as a mismatch.
                const json body = {{"thread", thread}, {"request", request}, {"events", 1}};
                const ServiceReply reply = connection->request(protocol::common::echo, body);
                if (!reply.ok() || reply.body != body)
                    mismatches.fetch_add(1, std::memory_order_relaxed); // counted only, read after join
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(std::memory_order_relaxed), 0);
    // Each request asks for one event: 4 threads times 50 requests make 200.
    EXPECT_EQ(events.take(200).size(), 200u);
}

TEST_F(RunningService, PassesDescriptorsBetweenProcesses) {
    auto connection = connectTo(root);
    std::vector<UniqueFd> sent;
    sent.push_back(memfdWith("frame 1"));
    sent.push_back(memfdWith("frame 2"));
    // The connection sends the descriptors without taking them over; sent is still used below to
    // compare and read.
    const ServiceReply reply = connection->request(protocol::common::echo, {{"surfaces", 2}}, sent);
    ASSERT_TRUE(reply.ok()) << reply.error;
    ASSERT_EQ(reply.descriptors.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        struct stat ours {
        }, returned{};
        ::fstat(sent[i].get(), &ours);
        ::fstat(reply.descriptors[i].get(), &returned);
        // Equal inode numbers mean both descriptors refer to one memory file, not to a copy of its
        // contents.
        EXPECT_EQ(ours.st_ino, returned.st_ino) << "the same memory, through the service";
        EXPECT_NE(sent[i].get(), reply.descriptors[i].get());
        // The numbered contents also check order: index 0 must read "frame 1" and index 1 "frame
        // 2".
        EXPECT_EQ(contentsOf(reply.descriptors[i].get()), "frame " + std::to_string(i + 1));
    }
    // Written through one descriptor, read through the other.
    ASSERT_EQ(::pwrite(reply.descriptors[0].get(), "FRAME", 5, 0), 5);
    // Five bytes written at offset 0 replace "frame" and leave " 1" as it was.
    EXPECT_EQ(contentsOf(sent[0].get()), "FRAME 1");
}

TEST_F(RunningService, AnswersAnUnknownMethodWithAnError) {
    const ServiceReply reply = connectTo(root)->request("no.such.method");
    // The service did answer, so the status is failed and the connection is not treated as lost.
    EXPECT_EQ(reply.status, ServiceStatus::failed);
    EXPECT_EQ(reply.error, "unknown method: no.such.method");
}

// What a faulty or hostile process may send. Each is cut off alone.
struct MalformedCase {
    const char* name;
    // Gets a raw connected socket and writes to it directly, past the client's own encoding checks
    // where the case needs that.
    std::function<void(int socket)> send;
    // Text that must appear both in the log event and in the system log file.
    const char* logged;
};

void PrintTo(const MalformedCase& row, std::ostream* out) {
    *out << row.name;
}

void writeBytes(int socket, const std::vector<std::uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error return; otherwise SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

std::vector<std::uint8_t> msgpackOf(const json& value) {
    // Encodes a bare payload without going through Message, so required fields can be left out.
    return json::to_msgpack(value);
}

// lengthPrefixed takes the declared length apart from the payload, so a header can disagree with
// what follows. OversizedFrame and EmptyFrame send no payload at all: the refusal must come from
// the declared length alone.
const MalformedCase malformedCases[] = {
    {"Garbage",
     [](int s) {
         // 0xc1 is the one byte that MessagePack never assigns.
         writeBytes(s, lengthPrefixed({0xc1, 0xc1, 0xc1}, 3));
     },
     "payload is not MessagePack"},
    {"OversizedFrame",
     [](int s) { writeBytes(s, lengthPrefixed({}, std::uint32_t(maxMessagePayloadBytes + 1))); },
     "frame declares 1048577 bytes (at most 1048576)"},
    {"EmptyFrame", [](int s) { writeBytes(s, lengthPrefixed({}, 0)); }, "frame declares 0 bytes"},
    {"DeeplyNested",
     [](int s) {
         // Each byte opens another level, over a million in all, so the decoder must stop at its
         // limit instead of recursing through the input.
         std::vector<std::uint8_t> nested(maxMessagePayloadBytes, 0x91); // arrays of one array ...
         writeBytes(s, lengthPrefixed(nested, std::uint32_t(nested.size())));
     },
     "nested deeper than 64 levels"},
    {"DeeplyNestedMaps",
     [](int s) {
         std::vector<std::uint8_t> nested;
         nested.reserve(maxMessagePayloadBytes);
         // Two bytes open each level here, giving 524288 levels in a payload of exactly the limit.
         while (nested.size() < maxMessagePayloadBytes)
             nested.insert(nested.end(), {0x81, 0xa0}); // maps of one entry, keyed "", holding a map ...
         writeBytes(s, lengthPrefixed(nested, std::uint32_t(nested.size())));
     },
     "nested deeper than 64 levels"},
    {"NotAMap",
     [](int s) {
         // The list encodes as one header byte and two small integers, hence the length 3. It is
         // valid MessagePack, but an array.
         writeBytes(s, lengthPrefixed(msgpackOf({1, 2}), 3));
     },
     "payload is not a map"},
    {"RequestWithoutMethod",
     [](int s) {
         auto payload = msgpackOf({{"request", 1}});
         writeBytes(s, lengthPrefixed(payload, std::uint32_t(payload.size())));
     },
     "\"method\" is not text"},
    {"ResponseFromAProcess", [](int s) { writeBytes(s, encodeFrame(Message::response(7))); },
     "a process may send only requests"},
    {"DeclaresDescriptorsItDidNotSend",
     [](int s) {
         // The payload announces two descriptors while a plain send carries none.
         auto payload = msgpackOf({{"request", 1}, {"method", "echo"}, {"descriptors", 2}});
         writeBytes(s, lengthPrefixed(payload, std::uint32_t(payload.size())));
     },
     "fewer descriptors arrived than the message declares"},
    {"TooManyDescriptors",
     [](int s) {
         std::vector<UniqueFd> many;
         // Four over the limit of one message.
         for (std::size_t i = 0; i < maxMessageDescriptors + 4; ++i)
             many.push_back(memfdWith("x"));
         // The frame is well formed; only the ancillary data sent beside it breaks the rule.
         auto frame = encodeFrame(Message::request(1, protocol::common::echo));
         // CMSG_SPACE counts the header and the padding, which the buffer needs; cmsg_len below
         // takes CMSG_LEN, which leaves out the trailing padding.
         std::vector<char> control(CMSG_SPACE(sizeof(int) * many.size()));
         iovec vector{frame.data(), frame.size()};
         msghdr header{};
         header.msg_iov = &vector;
         header.msg_iovlen = 1;
         header.msg_control = control.data();
         header.msg_controllen = control.size();
         // CMSG_FIRSTHDR reads the control pointer and length, so both must be set before this.
         cmsghdr* rights = CMSG_FIRSTHDR(&header);
         rights->cmsg_level = SOL_SOCKET;
         rights->cmsg_type = SCM_RIGHTS;
         rights->cmsg_len = CMSG_LEN(sizeof(int) * many.size());
         for (std::size_t i = 0; i < many.size(); ++i) {
             const int fd = many[i].get();
             // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for int.
             std::memcpy(CMSG_DATA(rights) + i * sizeof(int), &fd, sizeof fd);
         }
         // sendmsg counts only the frame's bytes, not the control data. The kernel holds its own
         // references to the files, so many may close its descriptors on return.
         EXPECT_EQ(::sendmsg(s, &header, MSG_NOSIGNAL), ssize_t(frame.size()));
     },
     "more descriptors than one message may carry"},
};

class MalformedMessages : public RunningService, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedMessages, CutOffTheSenderAndNobodyElse) {
    const MalformedCase& malformed = GetParam();
    // The observer subscribes to the log before the offender connects, so the log line cannot be
    // missed.
    EventRecorder events;
    auto observer = connectTo(root);
    events.attach(*observer);
    ASSERT_TRUE(observer->request(protocol::common::subscribe, {{"topics", {"log"}}}).ok());

    UniqueFd offender = rawConnection(root);
    malformed.send(offender.get());
    // The service must do the closing; the test keeps its own end open.
    EXPECT_TRUE(closedByPeer(offender.get()));
    const auto logged = events.waitFor("log", "line", malformed.logged);
    ASSERT_TRUE(logged.has_value()) << "expected a log line with: " << malformed.logged;
    EXPECT_THAT(logged->body["line"].get<std::string>(),
                HasSubstr("closed the connection of pid " + std::to_string(::getpid())));

    // Observer and offender share one process and so one pid. An answer here shows that the cut
    // applies to the connection, not to the pid.
    const ServiceReply reply = observer->request(protocol::common::echo, {{"still", "here"}});
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.body["still"], "here");
    EXPECT_THAT(fileText(root.systemLog()), HasSubstr(malformed.logged));
}

INSTANTIATE_TEST_SUITE_P(Senders, MalformedMessages, ::testing::ValuesIn(malformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunningService, RefusesAConnectionFromAnotherUser) {
    // Changing to another uid needs root, so the test is skipped for ordinary users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    EventRecorder events;
    auto observer = connectTo(root);
    events.attach(*observer);
    ASSERT_TRUE(observer->request(protocol::common::subscribe, {{"topics", {"log"}}}).ok());
    // Open the way to the socket for this test only; the uid check is what refuses.
    ::chmod(temporary.parent().c_str(), 0711);
    ::chmod(root.folder.c_str(), 0711);
    ::chmod(root.socket().c_str(), 0666);
    // The change of user happens in a child, since it could not be undone in the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The group goes first: once the uid is dropped, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short, so the path stays
        // terminated.
        std::strncpy(address.sun_path, root.socket().c_str(), sizeof address.sun_path - 1);
        // Connecting must succeed, as the modes were opened above; the refusal shows as the
        // service closing the connection afterwards.
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(4);
        ::_exit(closedByPeer(socket.get()) ? 0 : 5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status tells which step failed: 3 changing user, 4 connecting, 5 the connection
    // staying open.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection was closed";
    const auto logged =
        events.waitFor("log", "line", "refused a connection from pid " + std::to_string(child));
    ASSERT_TRUE(logged.has_value());
    EXPECT_THAT(logged->body["line"].get<std::string>(), HasSubstr("of uid 65534"));
}

TEST_F(ServiceProcess, AClientWithoutAServiceFailsAtOnce) {
    ServiceStatus status;
    std::string error;
    // On failure open() returns null and explains itself through status and error.
    EXPECT_EQ(ServiceConnection::open(root, status, error), nullptr);
    EXPECT_EQ(status, ServiceStatus::notRunning);
    EXPECT_THAT(error, HasSubstr("for the machine at " + root.folder.string()));

    // A socket left by a killed service: nobody listens on it.
    {
        Service killed(root);
        ASSERT_FALSE(killed.waitUntilReady().is_null());
        killed.process().signal(SIGKILL);
        // Waiting makes sure that the process is gone, so the next attempt meets only the socket
        // file.
        killed.process().wait();
    }
    EXPECT_EQ(ServiceConnection::open(root, status, error), nullptr);
    // A dead socket file and a missing one must look the same to a caller.
    EXPECT_EQ(status, ServiceStatus::notRunning);
}

TEST_F(ServiceProcess, FrameworkCallsWithoutAServiceFailAndLogOnce) {
    // Points this process's machineRequest calls at the temporary root; leaveMachine() at the end
    // pairs with it.
    ostrel::platform::testing::enterMachine(root.folder);
    // Cleared so that the count below covers only this test's messages.
    ostrel::platform::testing::clearSystemLog();
    EXPECT_EQ(machineRequest(protocol::common::ping).status, ServiceStatus::notRunning);
    EXPECT_EQ(machineRequest(protocol::common::ping).status, ServiceStatus::notRunning);
    const auto messages = ostrel::platform::testing::systemLogMessages();
    // Two failed calls leave a single message: the failure is logged once, not per call.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0],
                HasSubstr("cannot reach the platform service of the machine at " + root.folder.string()));

    // Once the service runs, the next call connects.
    Service service(root);
    ASSERT_FALSE(service.waitUntilReady().is_null());
    // The earlier failures must not be remembered; this call has to try the connection again.
    const ServiceReply reply = machineRequest(protocol::common::ping);
    EXPECT_TRUE(reply.ok()) << reply.error;
    ostrel::platform::testing::leaveMachine();
}

// One run of the control program. The expected output needs only to be contained in the real
// output, since parts such as pids vary, while the errors must match whole.
struct ControlCase {
    const char* name;
    bool serviceRunning;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* output;
    const char* errors;
};

void PrintTo(const ControlCase& row, std::ostream* out) {
    *out << row.name;
}

// <root> stands for the temporary folder, known only when the test runs; withRoot() fills it in.
const ControlCase controlCases[] = {
    {"StatusRunning",
     true,
     {"status"},
     0,
     "OstrelPlatformService is running for the machine at <root> (pid",
     ""},
    {"StatusNotRunning",
     false,
     {"status"},
     1,
     "",
     "OstrelPlatformControl: No platform service at <root>: start one with scripts/run --keep-running, "
     "or OstrelPlatformService --root <root>\n"},
    {"ListEmpty", true, {"list"}, 0, "0 extension(s)\n", ""},
    {"ListNotRunning",
     false,
     {"list"},
     1,
     "",
     "OstrelPlatformControl: No platform service at <root>: start one with scripts/run --keep-running, "
     "or OstrelPlatformService --root <root>\n"},
    {"ApproveUnknown",
     true,
     {"approve", "com.example.none"},
     1,
     "",
     "OstrelPlatformControl: no extension waiting for approval: com.example.none (machine at <root>)\n"},
    {"Reset", true, {"reset"}, 0, "removed 0 extension(s)\n", ""},
    {"LogShow", true, {"log", "show"}, 0, "service: serving the machine at <root>", ""},
    {"LogShowWithoutRoot",
     false,
     {"log", "show"},
     1,
     "",
     "OstrelPlatformControl: the machine at <root> has no system log\n"},
};

class ControlCommand : public ServiceProcess, public ::testing::WithParamInterface<ControlCase> {};

std::string withRoot(std::string text, const std::string& root) {
    // Searches from the start after each replacement, so root itself must not contain the marker.
    // The 6 below is the length of "<root>".
    for (std::size_t at; (at = text.find("<root>")) != std::string::npos;)
        text.replace(at, 6, root);
    return text;
}

TEST_P(ControlCommand, AnswersForTheMachine) {
    const ControlCase& command = GetParam();
    // Optional, so that only the cases that ask for a service start one; it then lives until the
    // test ends.
    std::optional<Service> service;
    if (command.serviceRunning) {
        service.emplace(root);
        ASSERT_FALSE(service->waitUntilReady().is_null());
    }
    std::vector<std::string> arguments{OSTREL_PLATFORM_CONTROL_PATH};
    arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
    // The root reaches the program through its environment here; the log stream test passes --root
    // instead.
    ChildProcess control(arguments, {"OSTREL_PLATFORM_ROOT=" + root.folder.string()});
    std::string output;
    // An empty line ends the loop, which is also what readLine() gives at the end of output.
    for (std::string line; !(line = control.readLine()).empty();)
        output += line + "\n";
    const std::string errors = control.readAllErrors();
    EXPECT_EQ(control.wait(), command.exitStatus);
    EXPECT_THAT(output, HasSubstr(withRoot(command.output, root.folder.string())));
    EXPECT_EQ(errors, withRoot(command.errors, root.folder.string()));
}

TEST_F(RunningService, StreamsTheServiceLogUntilItEnds) {
    ChildProcess stream({OSTREL_PLATFORM_CONTROL_PATH, "--root", root.folder.string(), "log", "stream"});
    // Reading this line first makes sure the stream has started before the service is told to end.
    EXPECT_EQ(stream.readLine(), "Streaming the system log of the machine at " + root.folder.string());
    service.process().signal(SIGTERM);
    // The last log line must still reach the stream although the service is already shutting down.
    EXPECT_THAT(stream.readLine(),
                HasSubstr("OstrelPlatformService[" + std::to_string(service.process().pid()) +
                          "] service: ending on SIGTERM"));
    // The service ending counts as a normal end of streaming, so the status is 0 even though a
    // notice goes to the error output.
    EXPECT_EQ(stream.wait(), 0);
    EXPECT_EQ(stream.readAllErrors(), "OstrelPlatformControl: the platform service of the machine at " +
                                          root.folder.string() + " ended\n");
}

INSTANTIATE_TEST_SUITE_P(Subcommands, ControlCommand, ::testing::ValuesIn(controlCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ostrel::platform::service::testing
