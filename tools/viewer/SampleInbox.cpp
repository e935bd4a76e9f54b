/*
 * Hands sample buffers from the announcing thread to the reading one. takeWaiting empties the
 * platform's queue into a list under the mutex and signals; waitForSample sleeps on that signal
 * and takes from the front, so order of arrival is kept.
 */
#include "SampleInbox.hpp"

namespace ostrel::tools {

SampleInbox::~SampleInbox() {
    detach();
}

void SampleInbox::attach(CMSimpleQueueRef given) {
    // Called before the lock is taken: detach locks the same mutex, which is not recursive.
    detach();
    const std::lock_guard lock(mutex);
    queue = given;
}

void SampleInbox::detach() {
    CMSimpleQueueRef released = nullptr;
    std::deque<PendingSample> dropped;
    {
        // Under the lock, so that the platform's thread never drains a queue
        // being released.
        const std::lock_guard lock(mutex);
        if (queue != nullptr)
            while (const void* element = CMSimpleQueueDequeue(queue))
                CFRelease(element);
        released = queue;
        queue = nullptr;
        // Swapped out so that the samples are released after the mutex is free again.
        dropped.swap(pending);
    }
    for (const PendingSample& sample : dropped)
        CFRelease(sample.sample);
    if (released != nullptr)
        CFRelease(released);
}

bool SampleInbox::attached() {
    const std::lock_guard lock(mutex);
    return queue != nullptr;
}

void SampleInbox::takeWaiting(std::int64_t deliveryTime) {
    bool any = false;
    {
        const std::lock_guard lock(mutex);
        if (queue == nullptr)
            return;
        while (const void* element = CMSimpleQueueDequeue(queue)) {
            // The reference that came out of the queue moves into the list, and later to
            // waitForSample's caller, without a retain or release.
            pending.push_back({static_cast<CMSampleBufferRef>(const_cast<void*>(element)), deliveryTime});
            any = true;
        }
    }
    if (any)
        changed.notify_all();
}

std::optional<PendingSample> SampleInbox::waitForSample(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping too, so a sample or wake that came earlier is not
    // missed.
    changed.wait_until(lock, deadline, [this] { return !pending.empty() || woken; });
    if (pending.empty()) {
        // A wake counts once, and only when nothing was waiting: samples
        // announced before it are all taken first.
        woken = false;
        return std::nullopt;
    }
    const PendingSample next = pending.front();
    pending.pop_front();
    return next;
}

void SampleInbox::wake() {
    {
        const std::lock_guard lock(mutex);
        woken = true;
    }
    changed.notify_all();
}

} // namespace ostrel::tools
