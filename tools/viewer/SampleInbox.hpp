// Where sample buffers wait between the platform's thread that announces
// them and the viewer's main thread that reads them: the stream's buffer
// queue, drained at each announcement into a list the main thread takes
// from, each sample with the host time at which it was taken out.
//
// Threads: attach, detach, attached, waitForSample from the main thread;
// wake from any thread; takeWaiting from the platform's thread, also while
// or after the main thread detaches (it then takes nothing).
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace ostrel::tools {

// A sample buffer with the host time at which it was taken from the queue.
// Whoever holds it owns one reference on the sample.
struct PendingSample {
    CMSampleBufferRef sample = nullptr;
    std::int64_t deliveryTime = 0;
};

class SampleInbox {
public:
    SampleInbox() = default;
    ~SampleInbox();
    SampleInbox(const SampleInbox&) = delete;
    SampleInbox& operator=(const SampleInbox&) = delete;

    // Takes over one reference on the queue.
    void attach(CMSimpleQueueRef queue);
    // Releases the queue, every sample still in it and every sample not taken.
    void detach();
    bool attached();

    // Moves every sample waiting in the queue to the list, stamped with
    // `deliveryTime`, and wakes the main thread.
    void takeWaiting(std::int64_t deliveryTime);
    // The oldest sample not yet taken; nothing once the deadline has passed
    // with none waiting, or when none is waiting after a wake.
    std::optional<PendingSample> waitForSample(std::chrono::steady_clock::time_point deadline);
    void wake();

private:
    std::mutex mutex;
    std::condition_variable changed;
    // All three guarded by mutex.
    CMSimpleQueueRef queue = nullptr;
    std::deque<PendingSample> pending;
    bool woken = false;
};

} // namespace ostrel::tools
