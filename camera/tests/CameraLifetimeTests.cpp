// A stream source outliving its camera: the framework may still hold a
// stream source and call it after the camera is gone. Every call must then
// be harmless (run under AddressSanitizer, where a dangling owner shows).
#include "CameraTestSupport.hpp"
#include "OstrelCameraSources.hpp"

#include <gtest/gtest.h>

namespace testing_ = ostrel::platform::testing;
using namespace ostrel;
using namespace ostrel::camera;
using namespace ostrel::camera::testsupport;

namespace {

class StreamAfterCamera : public ::testing::Test {
protected:
    void SetUp() override {
        testing_::World world;
        world.codeIdentities = {bridgeIdentity(bridgePid)};
        testing_::setWorld(world);
        testing_::setMainBundleInfoDictionary({{"OstrelTeamIdentifier", std::string(team)}});
    }
    void TearDown() override { testing_::reset(); }
};

TEST_F(StreamAfterCamera, EveryCallOfAStreamSourceWhoseCameraIsGoneIsHarmless) {
    auto camera = OstrelCameraDeviceSource::create();
    const std::shared_ptr<OstrelCameraStreamSource> streams[] = {camera->output(), camera->input()};
    const std::weak_ptr<OstrelCamera> gone = camera->ostrelCamera();
    camera.reset();
    ASSERT_TRUE(gone.expired());

    const auto bridge = std::make_shared<CMIOExtensionClient>(NSUUID(), relaySigningIdentifier, bridgePid);
    const CMIOExtensionPropertySet everything = {CMIOExtensionPropertyStreamActiveFormatIndex,
                                                 CMIOExtensionPropertyStreamFrameDuration,
                                                 CMIOExtensionPropertyStreamSinkBufferQueueSize,
                                                 CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup};
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream->sink() ? "sink" : "source");
        // What the stream source holds itself keeps answering.
        const auto formats = stream->formats();
        ASSERT_EQ(formats.size(), 1u);
        const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(formats[0]->formatDescription());
        EXPECT_EQ(size.width, 1280);
        EXPECT_EQ(size.height, 720);
        EXPECT_FALSE(stream->availableProperties().empty());
        EXPECT_NE(stream->streamPropertiesForProperties(everything, nullptr), nullptr);
        EXPECT_TRUE(stream->setStreamProperties(nullptr, nullptr));
        ASSERT_NE(stream->stream(), nullptr);

        // What needs the camera finds none: the sink admits nobody, and
        // starting or stopping does nothing, as they never fail.
        const std::uint64_t callsBefore = testing_::codeSigningCallCount();
        EXPECT_EQ(stream->authorizedToStartStreamForClient(bridge), !stream->sink());
        EXPECT_EQ(testing_::codeSigningCallCount(), callsBefore);
        std::shared_ptr<NSError> error;
        EXPECT_TRUE(stream->startStreamAndReturnError(&error));
        EXPECT_TRUE(stream->stopStreamAndReturnError(&error));
        EXPECT_EQ(error, nullptr);
    }
}

} // namespace
