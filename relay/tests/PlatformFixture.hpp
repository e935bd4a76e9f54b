// A fresh simulated world with our devices for every test of the bridge's
// platform calls.
#pragma once

#include <OstrelPlatform/Testing.hpp>
#include <OstrelTesting/ProductWorld.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace ostrel::relay::test {

namespace platform = ostrel::platform::testing;

struct FaultSpec {
    const char* call = nullptr; // none when null
    std::int32_t status = 0;
    int afterCalls = 0;
    int times = -1;
};

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::reset();
        platform::setWorld(ostrel::testing::productWorld());
    }
    void TearDown() override { platform::reset(); }

    // Replaces the world with ours changed by `shape`, then injects `fault`.
    static void useWorld(const std::function<void(platform::World&)>& shape, FaultSpec fault = {}) {
        platform::World world = ostrel::testing::productWorld();
        if (shape)
            shape(world);
        platform::setWorld(world);
        if (fault.call != nullptr)
            platform::injectStatus(fault.call, fault.status, fault.afterCalls, fault.times);
    }
};

} // namespace ostrel::relay::test
