// The audio server's real-time I/O thread: cycles run at the device's pace on
// the real clock while clients come and go from another thread.
#include <OstrelAudioServer/AudioServer.hpp>

#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

namespace platform = ostrel::platform::testing;
using namespace ostrel::platform::audioserver;

TEST(AudioServerRealTime, RunsCyclesOnItsOwnThreadUntilStopped) {
    platform::reset();
    // At 48,000 frames a second a buffer of 256 lasts about 5.3 ms, so the 20 cycles awaited below
    // take roughly 107 ms, far within the 20-second bound.
    AudioServer server(AudioServerOptions{256});
    server.loadPlugIn(TEST_PLUGIN_BUNDLE);
    Device* device = server.findDevice("ostrel.test.device");
    ASSERT_NE(device, nullptr);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<UInt64> counters;
    std::vector<Float64> inputTimes;
    const UInt32 player = device->addClient(
        {.processID = 1, .plays = true, .ioProc = [](const IOCycle& cycle) {
             std::fill(cycle.output, cycle.output + cycle.frames * cycle.outputChannels, 0.5f);
         }});
    const UInt32 recorder =
        device->addClient({.processID = 2, .records = true, .ioProc = [&](const IOCycle& cycle) {
                               // The callback runs on the I/O thread while the test waits on these
                               // vectors, so both sides take the mutex.
                               std::lock_guard lock(mutex);
                               counters.push_back(cycle.counter);
                               inputTimes.push_back(cycle.inputSampleTime);
                               changed.notify_all();
                           }});
    // The recorder starts first and stops last, so no cycle runs without it; that is what lets its
    // count be compared with the device's total.
    device->startIO(recorder);
    device->startIO(player);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return counters.size() >= 20; }));
    }
    device->stopIO(player);
    device->stopIO(recorder);
    // Read after both clients have stopped, when the number can no longer grow.
    const UInt64 ran = device->cyclesRun();
    EXPECT_FALSE(device->running());

    std::lock_guard lock(mutex);
    EXPECT_EQ(counters.size(), ran);
    for (std::size_t i = 1; i < counters.size(); ++i) {
        // Counters must rise but may jump, since a late thread may skip cycles. After a jump from
        // 3 to 5 the input time must be 5 * 256 - 256 = 1024.
        ASSERT_GT(counters[i], counters[i - 1]);
        // Each cycle's input time follows from its counter, also across a skip.
        ASSERT_EQ(inputTimes[i], static_cast<Float64>(counters[i]) * 256 - 256);
    }
    EXPECT_EQ(device->ioErrors(), 0u);
}

} // namespace
