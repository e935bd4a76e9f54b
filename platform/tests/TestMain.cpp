// The main of every GoogleTest program of the project. A test process asks
// for the platform's in-process world before its first test, so the tests
// run in the world they shape; outside a test, and without a machine, a
// process has no world at all. A test that joins a machine does so itself
// (testing::enterMachine).
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ostrel::platform::testing::useInProcessWorld();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
