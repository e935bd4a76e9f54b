// A fresh simulated world for every test of the bridge's platform calls.
#pragma once

#include <OstrelPlatform/Testing.hpp>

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
    void SetUp() override { platform::reset(); }
    void TearDown() override { platform::reset(); }

    // Replaces the world with the default one changed by `shape`, then injects `fault`.
    static void useWorld(const std::function<void(platform::World&)>& shape, FaultSpec fault = {}) {
        platform::World world;
        if (shape)
            shape(world);
        platform::setWorld(world);
        if (fault.call != nullptr)
            platform::injectStatus(fault.call, fault.status, fault.afterCalls, fault.times);
    }
};

} // namespace ostrel::relay::test
