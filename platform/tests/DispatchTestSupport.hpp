// Helpers of the Dispatch suites.
#pragma once

#include <OstrelPlatform/Testing.hpp>

#include <chrono>
#include <thread>

namespace ostrel::platform::testing {

// Queues are freed by their worker just after its last block: wait (with a
// generous deadline) for the Dispatch object count to reach `expected`.
inline bool dispatchObjectsSettleAt(long expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (liveDispatchObjectCount() != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace ostrel::platform::testing
