// The service's own concurrency: the service runs on a thread of this
// process (its event loop, as in the program) while client threads use it,
// so ThreadSanitizer sees both sides.
#include "ServiceTestSupport.hpp"
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <PlatformService.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace ostrel::platform::service::testing {
namespace {

using nlohmann::json;

// Tests reach the service only as clients, through the socket under root. Besides the methods the
// service brings along, two are added here: one that answers with a descriptor and one that
// answers from a different thread.
class InProcessService : public ::testing::Test {
protected:
    void SetUp() override {
        // Answers with a new memory holding the request's memory reversed:
        // each side reads what the other wrote.
        service.registerMethod("test.reverse", [](const Peer&, Message& request, const Responder& responder) {
            // Guards the index below: a request with no descriptor, or with several, ends in the
            // exception.
            if (request.descriptors.size() != 1)
                throw std::invalid_argument("one descriptor expected");
            std::string text = contentsOf(request.descriptors[0].get());
            std::reverse(text.begin(), text.end());
            std::vector<UniqueFd> answer;
            answer.push_back(memfdWith(text));
            responder.reply({{"length", text.size()}}, std::move(answer));
        });
        // Answers later, from another thread, as a launcher would.
        service.registerMethod(
            "test.later", [this](const Peer&, Message& request, const Responder& responder) {
                // Guards laterThreads while handlers add to it. TearDown walks the vector without
                // the lock, after the loop has been joined.
                std::lock_guard lock(laterMutex);
                // Responder and body are captured as copies, because the handler's references may
                // be gone by the time this thread replies.
                laterThreads.emplace_back([responder, body = request.body] { responder.reply(body); });
            });
        // The handlers are registered before this, and start() returns on the test's own thread
        // before the loop thread enters run().
        service.start();
        loop = std::thread([this] { service.run(); });
    }
    void TearDown() override {
        // run() has to return before the loop can be joined, and destroying a thread that is still
        // joinable would terminate the process. One test has already called stop() itself, so a
        // second call must do no harm.
        service.stop();
        loop.join();
        for (auto& thread : laterThreads)
            thread.join();
    }

    // Declared first because root and the service are initialised from it; it is also destroyed
    // last.
    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    PlatformService service{ServiceOptions{temporary.root, std::nullopt}};
    std::thread loop;
    std::mutex laterMutex;
    std::vector<std::thread> laterThreads;
};

TEST_F(InProcessService, ServesManyConnectionsAndThreadsAtOnce) {
    // 3 connections with 2 threads each make 6 threads and 600 requests. Every fifth request goes
    // to test.later, 20 per thread, so late answers mix with immediate ones.
    constexpr int connections = 3, threadsPerConnection = 2, requests = 100;
    std::vector<std::unique_ptr<ServiceConnection>> opened;
    for (int i = 0; i < connections; ++i)
        opened.push_back(connectTo(root));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
        for (int t = 0; t < threadsPerConnection; ++t)
            threads.emplace_back([&, c, t] {
                for (int r = 0; r < requests; ++r) {
                    // No two requests share a body, so a reply handed to the wrong thread of a
                    // shared connection shows up as a mismatch.
                    const json body = {{"connection", c}, {"thread", t}, {"request", r}};
                    const std::string method =
                        r % 5 == 0 ? std::string("test.later") : protocol::common::echo;
                    const ServiceReply reply = opened[std::size_t(c)]->request(method, body);
                    if (!reply.ok() || reply.body != body)
                        wrong.fetch_add(1, std::memory_order_relaxed); // a count, read after join
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(std::memory_order_relaxed), 0);
}

TEST_F(InProcessService, DeliversEventsWhileThreadsRequest) {
    EventRecorder events;
    auto connection = connectTo(root);
    // Attached before subscribing, so no event can arrive without a handler to record it.
    events.attach(*connection);
    ASSERT_TRUE(connection->request(protocol::common::subscribe, {{"topics", {"echo"}}}).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < 50; ++r)
                EXPECT_TRUE(connection->request(protocol::common::echo, {{"events", 2}}).ok());
        });
    for (auto& thread : threads)
        thread.join();
    // 3 threads with 50 requests of 2 events each make 300. The replies being in does not mean the
    // events are, so this waits for them.
    const auto received = events.take(300);
    ASSERT_EQ(received.size(), 300u);
    // Each request's two events arrive in order, whatever came between them.
    std::size_t firsts = 0, seconds = 0;
    // Requests overlap, so only the running counts are compared: 0, 0, 1, 1 passes, while 0, 1, 1
    // fails at the third event.
    for (const auto& event : received) {
        const auto sequence = event.body["sequence"].get<int>();
        (sequence == 0 ? firsts : seconds) += 1;
        EXPECT_LE(seconds, firsts);
    }
}

TEST_F(InProcessService, PassesMemoryBothWays) {
    auto connection = connectTo(root);
    std::vector<UniqueFd> sent;
    sent.push_back(memfdWith("pixels"));
    const ServiceReply reply = connection->request("test.reverse", {}, sent);
    ASSERT_TRUE(reply.ok()) << reply.error;
    // Must hold before the first descriptor is read below.
    ASSERT_EQ(reply.descriptors.size(), 1u);
    EXPECT_EQ(contentsOf(reply.descriptors[0].get()), "slexip");
}

TEST_F(InProcessService, CutsOffAMalformedSenderWhileOthersWork) {
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    auto busy = connectTo(root);
    std::thread worker([&] {
        while (!done.load(std::memory_order_acquire)) { // pairs with the release below
            if (!busy->request(protocol::common::echo, {{"busy", true}}).ok())
                wrong.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 10; ++i) {
        UniqueFd offender = rawConnection(root);
        const auto frame = lengthPrefixed({0xc1}, 1);
        // MSG_NOSIGNAL turns a write to a closed socket into an error return; SIGPIPE would end
        // the whole test process.
        ASSERT_EQ(::send(offender.get(), frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
        EXPECT_TRUE(closedByPeer(offender.get()));
    }
    done.store(true, std::memory_order_release); // ends the worker's loop
    worker.join();
    EXPECT_EQ(wrong.load(std::memory_order_relaxed), 0);
}

TEST_F(InProcessService, StoppingEndsEveryWaitingRequest) {
    std::vector<std::unique_ptr<ServiceConnection>> opened;
    for (int i = 0; i < 3; ++i)
        opened.push_back(connectTo(root));
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (auto& connection : opened)
        threads.emplace_back([&, client = connection.get()] {
            // Only a lost connection ends this loop. Any other failure is recorded and the client
            // asks again, so a stop that left a request unanswered would hang the join below.
            for (;;) {
                const ServiceReply reply = client->request(protocol::common::echo, {{"x", 1}});
                if (reply.status == ServiceStatus::connectionLost) {
                    lost.fetch_add(1, std::memory_order_relaxed);
                    return;
                }
                EXPECT_TRUE(reply.ok()) << reply.error;
            }
        });
    // Wait until every client has had an answer, then stop under load.
    for (auto& connection : opened)
        ASSERT_TRUE(connection->request(protocol::common::ping).ok());
    service.stop();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(lost.load(std::memory_order_relaxed), 3);
    // Checked before TearDown joins the loop, so the socket file has to be gone by the time the
    // clients have lost their connections.
    EXPECT_FALSE(std::filesystem::exists(root.socket()));
}

} // namespace
} // namespace ostrel::platform::service::testing
