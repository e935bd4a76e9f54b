/*
 * Checks what the provider, the device and its two streams report about themselves, that setters
 * leave those answers alone, and how host times become nanoseconds. Fixture tests create their own
 * provider source and call the property methods on it directly, with no stream running. Answers
 * are compared by their set of keys as well as by value, so a surplus key fails just as a missing
 * one does.
 */
#include "CameraConstants.hpp"
#include "CameraTestSupport.hpp"
#include "OstrelCameraSources.hpp"

#include <gtest/gtest.h>

namespace testing_ = ostrel::platform::testing;
using namespace ostrel::camera;

namespace {

// The sink's complete set. The first two keys are shared with the source stream, the last two
// belong to the sink alone, which makes the set useful for asking an object about keys it does not
// have.
const CMIOExtensionPropertySet allStreamProperties = {
    CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration,
    CMIOExtensionPropertyStreamSinkBufferQueueSize, CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup};

// Drops the property states and keeps the keys, in a set that can be compared directly with the
// requested or available properties.
std::set<CMIOExtensionProperty> keysOf(const CMIOExtensionPropertyStore& properties) {
    std::set<CMIOExtensionProperty> keys;
    for (const auto& [key, state] : properties.propertiesDictionary())
        keys.insert(key);
    return keys;
}

class CameraProperties : public ::testing::Test {
protected:
    void SetUp() override { source = OstrelCameraProviderSource::create(); }
    void TearDown() override {
        source.reset();
        testing_::reset();
    }
    std::shared_ptr<OstrelCameraProviderSource> source;
};

TEST_F(CameraProperties, ProviderAnswersTheManufacturerWhateverIsAsked) {
    EXPECT_EQ(source->availableProperties(),
              CMIOExtensionPropertySet{CMIOExtensionPropertyProviderManufacturer});
    // The requests hold zero, one and four keys. The last contains none of the provider's own, yet
    // the answer must still be exactly the manufacturer.
    for (const auto& asked :
         {CMIOExtensionPropertySet{}, source->availableProperties(), allStreamProperties}) {
        SCOPED_TRACE(asked.size());
        const auto answer = source->providerPropertiesForProperties(asked, nullptr);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->manufacturer(), "Ostrel");
        EXPECT_EQ(keysOf(*answer), CMIOExtensionPropertySet{CMIOExtensionPropertyProviderManufacturer});
    }
}

TEST_F(CameraProperties, DeviceAnswersTransportTypeAndModelWhateverIsAsked) {
    auto& camera = *source->camera();
    EXPECT_EQ(camera.availableProperties(),
              (CMIOExtensionPropertySet{CMIOExtensionPropertyDeviceTransportType,
                                        CMIOExtensionPropertyDeviceModel}));
    for (const auto& asked : {CMIOExtensionPropertySet{}, camera.availableProperties()}) {
        SCOPED_TRACE(asked.size());
        const auto answer = camera.devicePropertiesForProperties(asked, nullptr);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->transportType(), 0x76697274);
        EXPECT_EQ(answer->model(), "Ostrel Program Camera");
        // An empty request must also bring back both keys: the device does not filter its answer
        // by what was asked.
        EXPECT_EQ(keysOf(*answer), camera.availableProperties());
    }
}

// The source answers the overlap between the request and its own two keys. The sink does the same
// for those two and adds its queue size and startup count each time, so asking it for the active
// format index alone yields three keys.
TEST_F(CameraProperties, StreamsAnswerWhatIsAskedAndTheSinkItsQueueAlways) {
    auto& camera = *source->camera();
    struct Case {
        const char* name;
        bool sink;
        CMIOExtensionPropertySet asked;
        CMIOExtensionPropertySet answered;
    };
    const CMIOExtensionPropertySet both = {CMIOExtensionPropertyStreamActiveFormatIndex,
                                           CMIOExtensionPropertyStreamFrameDuration};
    const CMIOExtensionPropertySet sinkOnly = {CMIOExtensionPropertyStreamSinkBufferQueueSize,
                                               CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup};
    const Case cases[] = {
        {"source, nothing asked", false, {}, {}},
        {"source, both keys", false, both, both},
        {"source, frame duration",
         false,
         {CMIOExtensionPropertyStreamFrameDuration},
         {CMIOExtensionPropertyStreamFrameDuration}},
        {"source, sink keys ignored", false, allStreamProperties, both},
        {"sink, nothing asked", true, {}, sinkOnly},
        {"sink, active format",
         true,
         {CMIOExtensionPropertyStreamActiveFormatIndex},
         {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamSinkBufferQueueSize,
          CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup}},
        {"sink, everything", true, allStreamProperties, allStreamProperties},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& stream = c.sink ? *camera.input() : *camera.output();
        EXPECT_EQ(stream.availableProperties(), c.sink ? allStreamProperties : both);
        const auto answer = stream.streamPropertiesForProperties(c.asked, nullptr);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(keysOf(*answer), c.answered);
        // Values are read only where the case expects the key, since an answer without it has
        // nothing to compare.
        if (c.answered.contains(CMIOExtensionPropertyStreamActiveFormatIndex)) {
            EXPECT_EQ(answer->activeFormatIndex(), 0);
        }
        if (c.answered.contains(CMIOExtensionPropertyStreamFrameDuration)) {
            // CMTimeCompare compares the times themselves, so an equal duration on another
            // timescale, such as 2/60, would pass as well.
            EXPECT_EQ(CMTimeCompare(answer->frameDuration(), CMTimeMake(1, 30)), 0);
        }
        // Checked in every sink case, including the one that asks for nothing.
        if (c.sink) {
            EXPECT_EQ(answer->sinkBufferQueueSize(), 3);
            EXPECT_EQ(answer->sinkBuffersRequiredForStartup(), 1);
        }
    }
}

// A setter reports success but stores nothing, so each part sets differing values and then reads
// the fixed ones back.
TEST_F(CameraProperties, SettersSucceedAndChangeNothing) {
    auto& camera = *source->camera();
    auto provider = std::make_shared<CMIOExtensionProviderProperties>(CMIOExtensionPropertyDictionary{});
    provider->setManufacturer("Someone else");
    EXPECT_TRUE(source->setProviderProperties(provider, nullptr));
    EXPECT_EQ(source->providerPropertiesForProperties({}, nullptr)->manufacturer(), "Ostrel");

    auto device = std::make_shared<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyDictionary{});
    device->setModel("Other");
    device->setTransportType(0);
    EXPECT_TRUE(camera.setDeviceProperties(device, nullptr));
    // Null properties are accepted in the same way.
    EXPECT_TRUE(camera.setDeviceProperties(nullptr, nullptr));
    const auto deviceAnswer = camera.devicePropertiesForProperties({}, nullptr);
    EXPECT_EQ(deviceAnswer->model(), "Ostrel Program Camera");
    EXPECT_EQ(deviceAnswer->transportType(), 0x76697274);

    for (const auto& stream : {camera.output(), camera.input()}) {
        SCOPED_TRACE(stream->sink() ? "sink" : "source");
        auto asked = std::make_shared<CMIOExtensionStreamProperties>(CMIOExtensionPropertyDictionary{});
        // Each stream offers a single format, so 5 is not even a valid index; it must neither be
        // refused nor show up in the answer.
        asked->setActiveFormatIndex(5);
        asked->setFrameDuration(CMTimeMake(1, 60));
        EXPECT_TRUE(stream->setStreamProperties(asked, nullptr));
        // Streams answer only what is asked for, apart from the sink's queue keys, so the request
        // has to name the format index and frame duration to get them back.
        const auto answer = stream->streamPropertiesForProperties(stream->availableProperties(), nullptr);
        EXPECT_EQ(answer->activeFormatIndex(), 0);
        EXPECT_EQ(CMTimeCompare(answer->frameDuration(), CMTimeMake(1, 30)), 0);
    }
}

TEST_F(CameraProperties, DeviceAndStreamsAreRegisteredWithTheirIdentities) {
    auto& camera = *source->camera();
    // Compares shared pointers: the provider must list exactly one device, and it must be the
    // camera's own object.
    ASSERT_EQ(source->provider()->devices(), std::vector{camera.device()});
    const auto& device = *camera.device();
    EXPECT_EQ(device.localizedName(), "Ostrel Camera");
    EXPECT_EQ(device.deviceID().UUIDString(), "0AD8C8C2-C85C-4DCF-AFA9-70415819E240");
    EXPECT_FALSE(device.legacyDeviceID().has_value());
    EXPECT_EQ(device.source().get(), &camera);
    EXPECT_EQ(source->provider()->source(), source);

    // The source stream is registered first.
    const auto streams = device.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], camera.output()->stream());
    EXPECT_EQ(streams[1], camera.input()->stream());
    struct Expected {
        const char* name;
        const char* streamID;
        CMIOExtensionStreamDirection direction;
    };
    // The rows follow registration order, because the loop below pairs them with the streams by
    // index.
    const Expected expected[] = {
        {"Ostrel Camera", "0AD8C8C2-C85C-4DCF-AFA9-70415819E241", CMIOExtensionStreamDirectionSource},
        {"Ostrel Program Input", "0AD8C8C2-C85C-4DCF-AFA9-70415819E242", CMIOExtensionStreamDirectionSink},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(streams[i]->localizedName(), expected[i].name);
        EXPECT_EQ(streams[i]->streamID().UUIDString(), expected[i].streamID);
        EXPECT_EQ(streams[i]->direction(), expected[i].direction);
        EXPECT_EQ(streams[i]->clockType(), CMIOExtensionStreamClockTypeHostTime);
        const auto formats = streams[i]->source()->formats();
        ASSERT_EQ(formats.size(), 1u);
        const auto& format = *formats[0];
        const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format.formatDescription());
        EXPECT_EQ(size.width, 1280);
        EXPECT_EQ(size.height, 720);
        EXPECT_EQ(CMFormatDescriptionGetMediaSubType(format.formatDescription()), 0x42475241u);
        // Equal longest and shortest durations fix the rate at one frame per 1/30 s, and no
        // separate list of durations is given.
        EXPECT_EQ(CMTimeCompare(format.maxFrameDuration(), CMTimeMake(1, 30)), 0);
        EXPECT_EQ(CMTimeCompare(format.minFrameDuration(), CMTimeMake(1, 30)), 0);
        EXPECT_FALSE(format.validFrameDurations().has_value());
    }
}

// Connecting and starting the sink are separate decisions: a client with or without a signing
// identifier may connect, and the sink makes its own check when asked to authorize a start.
TEST_F(CameraProperties, ConnectAcceptsEveryClient) {
    for (const auto& signingID :
         {std::optional<std::string>{}, std::optional<std::string>{"com.example.Viewer"}}) {
        auto client = std::make_shared<CMIOExtensionClient>(NSUUID(), signingID, 77);
        std::shared_ptr<NSError> error;
        EXPECT_TRUE(source->connectClient(client, &error));
        // A successful connect must leave the caller's error untouched at null.
        EXPECT_EQ(error, nullptr);
        // Also a client the sink would refuse (no code identity at all).
        EXPECT_FALSE(source->camera()->input()->authorizedToStartStreamForClient(client));
    }
}

TEST(HostTime, NanosecondsAreExactAndTruncated) {
    struct Case {
        const char* name;
        CMTime time;
        std::uint64_t expected;
    };
    // One third of a second is 333,333,333.33 ns and must lose its fraction. The invalid time has
    // a timescale of zero, so it has to give 0 without a division by it.
    const Case cases[] = {
        {"nanosecond clock", {1'033'333'333, 1'000'000'000, kCMTimeFlags_Valid, 0}, 1'033'333'333},
        {"one third of a second", CMTimeMake(1, 3), 333'333'333},
        {"zero", kCMTimeZero, 0},
        {"invalid", kCMTimeInvalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostTimeInNanoseconds(c.time), c.expected);
    }
    // Through seconds as a double, about one tick time in fifty came out a
    // nanosecond early; every tick time must come out exactly.
    for (std::uint64_t tick = 0; tick < 10'000; ++tick) {
        // Tick 1 gives 1,033,333,333 ns and the last, 9,999, gives 334,299,996,667. With a
        // timescale of one billion the value already is the nanosecond count, so it must come back
        // unchanged.
        const std::uint64_t ns = 1'000'000'000 + tick * 33'333'333;
        ASSERT_EQ(hostTimeInNanoseconds({static_cast<CMTimeValue>(ns), 1'000'000'000, kCMTimeFlags_Valid, 0}),
                  ns);
    }
}

} // namespace
