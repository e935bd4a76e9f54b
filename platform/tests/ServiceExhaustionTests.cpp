// The platform service short of what it needs: descriptors to accept with,
// a system log it can write. It must neither stop nor spin, and must serve
// again once what it lacked is back.
#include "ServiceTestSupport.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace ostrel::platform::service::testing {
namespace {

using ::testing::HasSubstr;

// The CPU time the process has used so far, in clock ticks (user + system).
long cpuTicksOf(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int number = 3; fields >> field; ++number) {
        if (number == 14)
            user = std::stol(field);
        if (number == 15) {
            system = std::stol(field);
            break;
        }
    }
    return user + system;
}

class ServiceOutOfDescriptors : public ::testing::Test {
protected:
    // Few enough descriptors that a few dozen connections exhaust them.
    static constexpr const char* limit = "--nofile=48:48";

    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    ChildProcess service{
        {"/usr/bin/prlimit", limit, OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string()}};
    EventRecorder events;
    std::unique_ptr<ServiceConnection> monitor;
};

TEST_F(ServiceOutOfDescriptors, BacksOffWithoutSpinningAndServesAgainOnceDescriptorsAreFree) {
    ASSERT_THAT(service.readLine(), HasSubstr("\"ready\""));
    monitor = connectTo(root);
    ASSERT_TRUE(monitor);
    events.attach(*monitor);
    ASSERT_TRUE(monitor->request(protocol::common::subscribe, {{"topics", {"log"}}}).ok());

    // Connections the kernel queues for the service beyond what it can take.
    std::vector<UniqueFd> waiting;
    for (int count = 0; count < 96; ++count)
        waiting.push_back(rawConnection(root));
    ASSERT_TRUE(events.waitFor("log", "line", "cannot accept a connection: Too many open files"));
    const long before = cpuTicksOf(service.pid());
    ASSERT_TRUE(events.waitFor("log", "line", "still cannot accept connections"))
        << "the pause before the next attempt grows to its bound";
    const long during = cpuTicksOf(service.pid()) - before;
    // Spinning through the episode (over a second of pauses) would use all of
    // it; pausing uses next to nothing. Ticks are 10 ms.
    EXPECT_LT(during, 25) << "CPU ticks the service used while it could not accept";

    waiting.clear();
    ASSERT_TRUE(events.waitFor("log", "line", "accepting connections again"));
    const ServiceReply reply = connectTo(root)->request("ping");
    EXPECT_TRUE(reply.ok()) << reply.error;
}

TEST(ServiceSystemLog, AFullDiskDoesNotStopTheServiceWhichSaysSoOnce) {
    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    std::filesystem::create_directories(root.logs());
    ::chmod(root.folder.c_str(), 0700);
    ::chmod(root.logs().c_str(), 0700);
    std::filesystem::create_symlink("/dev/full", root.systemLog());

    ChildProcess service({OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string()});
    ASSERT_THAT(service.readLine(), HasSubstr("\"ready\""));
    EventRecorder events;
    auto monitor = connectTo(root);
    ASSERT_TRUE(monitor);
    events.attach(*monitor);
    ASSERT_TRUE(monitor->request(protocol::common::subscribe, {{"topics", {"log"}}}).ok());
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_TRUE(connectTo(root)->request("ping").ok());

    service.signal(SIGTERM);
    EXPECT_TRUE(events.waitFor("log", "line", "ending on SIGTERM"))
        << "subscribers still get the log's lines";
    EXPECT_EQ(service.wait(), 0);
    EXPECT_EQ(service.readAllErrors(), "OstrelPlatformService: cannot write the system log " +
                                           root.systemLog().string() +
                                           ": No space left on device; the service goes on without it\n");
}

} // namespace
} // namespace ostrel::platform::service::testing
