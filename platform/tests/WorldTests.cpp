/*
 * Checks that a test world written as JSON arrives in the right fields of worldFromJSON's result,
 * and that input it cannot use throws instead of yielding a world.
 */
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

namespace platform = ostrel::platform::testing;

namespace {

TEST(World, SettingFileFormatDescribesEveryShape) {
    const auto world = platform::worldFromJSON(R"({
        "camera": {"present": false, "uidInLowerCase": true, "outputStreams": 2, "sinkQueueCapacity": 3,
                   "sinkQueue": "refuse", "sinkConsumer": "paced", "pixelBufferBytesPerRow": 5184},
        "microphone": {"present": false, "selectable": false},
        "otherCameras": 0, "unreadableCameraUID": true, "uidTranslationFails": true,
        "halOutputComponent": false, "renderCycleFrames": 256})");
    // The numbers in the JSON all differ (2, 3, 5184, 0 and 256), so a number stored in the wrong
    // field fails its check.
    EXPECT_FALSE(world.camera.present);
    EXPECT_TRUE(world.camera.uidInLowerCase);
    EXPECT_EQ(world.camera.outputStreams, 2);
    EXPECT_EQ(world.camera.sinkQueueCapacity, 3u);
    EXPECT_EQ(world.camera.sinkQueueMode, platform::SinkQueueMode::refuse);
    EXPECT_EQ(world.camera.sinkConsumer, platform::SinkConsumer::paced);
    EXPECT_EQ(world.camera.pixelBufferBytesPerRow, 5184u);
    EXPECT_FALSE(world.microphone.present);
    EXPECT_FALSE(world.microphone.selectable);
    EXPECT_EQ(world.otherCameras, 0);
    EXPECT_TRUE(world.unreadableCameraUID);
    EXPECT_TRUE(world.uidTranslationFails);
    EXPECT_FALSE(world.halOutputComponent);
    EXPECT_EQ(world.renderCycleFrames, 256u);

    // This JSON is well formed, so the throw has to come from the unknown sinkConsumer word.
    EXPECT_THROW(platform::worldFromJSON(R"({"camera": {"sinkConsumer": "sometimes"}})"), std::exception);
    // Here the text itself is broken: it ends inside an object.
    EXPECT_THROW(platform::worldFromJSON("{"), std::exception);
}

} // namespace
