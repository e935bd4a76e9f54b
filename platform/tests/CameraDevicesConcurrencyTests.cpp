// The device registry under concurrent publishers, readers and closing
// connections, with the service's loop on a thread of this process so that
// ThreadSanitizer sees both sides.
#include "ServiceTestSupport.hpp"
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>

#include <PlatformService.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace ostrel::platform::service::testing {
namespace {

using nlohmann::json;

class RegistryUnderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        loop = std::thread([this] { service.run(); });
    }
    void TearDown() override {
        service.stop();
        loop.join();
    }

    TemporaryRoot temporary;
    const MachineRoot& root = temporary.root;
    PlatformService service{ServiceOptions{temporary.root, std::nullopt}};
    std::thread loop;
};

json publication(const std::string& deviceID) {
    return {{"devices",
             {{{"deviceID", deviceID},
               {"name", "Camera " + deviceID},
               {"streams",
                {{{"streamID", deviceID + "-source"}, {"direction", "source"}},
                 {{"streamID", deviceID + "-sink"}, {"direction", "sink"}}}}}}}};
}

TEST_F(RegistryUnderLoad, PublishersComeAndGoWhileReadersList) {
    constexpr int publishers = 3, rounds = 20;
    auto monitor = connectTo(root);
    std::mutex mutex;
    std::condition_variable changed;
    int removed = 0;
    monitor->setEventHandler([&](Message event) {
        if (event.name != protocol::camera::devicesRemoved.name)
            return;
        std::lock_guard lock(mutex);
        removed += int(event.body["deviceIDs"].size());
        changed.notify_all();
    });
    ASSERT_TRUE(monitor->request(protocol::common::subscribe, {{"topics", {"cmio"}}}).ok());

    std::atomic<bool> publishing{true};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        auto connection = connectTo(root);
        while (publishing.load(std::memory_order_acquire)) { // pairs with the release after the joins
            const ServiceReply reply = connection->request(protocol::camera::devices);
            if (!reply.ok())
                wrong.fetch_add(1, std::memory_order_relaxed); // a count, read after join
            for (const auto& device : reply.body.value("devices", json::array()))
                if (device["streams"].size() != 2)
                    wrong.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p)
        threads.emplace_back([&, p] {
            for (int r = 0; r < rounds; ++r) {
                // Each round is a new extension process: a new connection
                // that publishes, changes its mind once and goes away.
                auto connection = connectTo(root);
                const std::string id = std::to_string(p) + "-" + std::to_string(r);
                if (!connection->request(protocol::camera::publish, publication(id)).ok() ||
                    !connection->request(protocol::camera::publish, publication(id + "b")).ok())
                    wrong.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Every device goes: the first of each round withdrawn, the second with
    // its connection.
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, failureBound, [&] { return removed == 2 * publishers * rounds; }));
    }
    publishing.store(false, std::memory_order_release); // ends the reader after its last list
    reader.join();
    EXPECT_EQ(wrong.load(std::memory_order_relaxed), 0);
    EXPECT_EQ(monitor->request(protocol::camera::devices).body["devices"], json::array());
}

} // namespace
} // namespace ostrel::platform::service::testing
