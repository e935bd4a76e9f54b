/*
 * Drives a CMIOExtension provider from both ends: fake sources stand where an extension's own code
 * would be, and ExtensionClient plays the processes that connect to it. The fakes write
 * connections, authorizations, starts, stops and disconnections into one shared log, which a test
 * takes and compares with the expected order. Frames travel two ways: a client enqueues them and
 * the sink stream consumes them on request, while the source stream sends them to the clients that
 * started it. The fixture builds provider, device and streams anew for each test and resets the
 * process-wide platform state afterwards.
 */
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOExtension.hpp>
#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <Security/Security.h>
#include <dispatch/dispatch.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace testing_ = ostrel::platform::testing;
using testing_::CompletionDelivery;
using testing_::ExtensionClient;

namespace {

// The IDs are kept as text because clients name a stream by its text, error messages contain it,
// and the published report is compared with it.
constexpr char deviceText[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E240";
constexpr char sourceText[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E241";
constexpr char sinkText[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E242";

// Every call the framework makes into the fake sources, in order.
struct CallLog {
    // Calls can arrive on a client queue or on several worker threads at once, so both methods
    // take this lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Reads and empties the log under one lock, so a call lands either in this result or in the
    // next one, never in both or neither. Tests also use it to discard calls they don't want to
    // compare.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// A stream source whose decisions a test steers through the public fields, even between two calls
// of the same client. Property queries have fixed answers and are not logged.
class FakeStream : public CMIOExtensionStreamSource {
public:
    FakeStream(CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return {}; }
    CMIOExtensionPropertySet availableProperties() override {
        return {CMIOExtensionPropertyStreamFrameDuration};
    }
    std::shared_ptr<CMIOExtensionStreamProperties>
    streamPropertiesForProperties(const CMIOExtensionPropertySet&, std::shared_ptr<NSError>*) override {
        // The requested set is ignored and the frame duration is filled in regardless. The service
        // test finds it in the published report as [1, 30].
        auto properties = std::make_shared<CMIOExtensionStreamProperties>(CMIOExtensionPropertyDictionary{});
        properties->setFrameDuration(CMTimeMake(1, 30));
        return properties;
    }
    bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>&,
                             std::shared_ptr<NSError>*) override {
        return true;
    }
    bool authorizedToStartStreamForClient(const std::shared_ptr<CMIOExtensionClient>& client) override {
        called();
        // Logged before the decision, so a refused client leaves an authorize entry with no start
        // after it.
        log_.add(name_ + " authorize " + std::to_string(client->pid()));
        // The answer is read at each call: decide wins when it is set, otherwise the plain flag
        // counts.
        return decide ? decide(*client) : authorize;
    }
    bool startStreamAndReturnError(std::shared_ptr<NSError>* error) override {
        called();
        log_.add(name_ + " start");
        // A failing start is in the log as well, since the entry is made first. The error is
        // filled in only when the caller gave a place for it.
        if (startFails && error)
            *error = NSError::errorWithDomain("Test", 1);
        return !startFails;
    }
    bool stopStreamAndReturnError(std::shared_ptr<NSError>*) override {
        called();
        log_.add(name_ + " stop");
        return true;
    }
    bool authorize = true;
    std::function<bool(const CMIOExtensionClient&)> decide; // instead of `authorize` when set
    bool startFails = false;
    // Set it back to null before anything the function refers to goes away, because the source
    // lives as long as the fixture.
    std::function<void()> onCall; // runs on the thread of each call

private:
    void called() {
        if (onCall)
            onCall();
    }

public:
private:
    // Only a reference, so the log has to outlive the source.
    CallLog& log_;
    std::string name_;
};

// Answers with a fixed model and accepts each change without storing it. It has no log, because
// the tests check the device only through what is published.
class FakeDevice : public CMIOExtensionDeviceSource {
public:
    CMIOExtensionPropertySet availableProperties() override { return {CMIOExtensionPropertyDeviceModel}; }
    std::shared_ptr<CMIOExtensionDeviceProperties>
    devicePropertiesForProperties(const CMIOExtensionPropertySet&, std::shared_ptr<NSError>*) override {
        auto properties = std::make_shared<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyDictionary{});
        properties->setModel("Model");
        return properties;
    }
    bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>&,
                             std::shared_ptr<NSError>*) override {
        return true;
    }
};

// Records who connects and disconnects, and can turn clients away. As in FakeStream, onCall runs
// before the entry is logged.
class FakeProvider : public CMIOExtensionProviderSource {
public:
    explicit FakeProvider(CallLog& log) : log_(log) {}
    CMIOExtensionPropertySet availableProperties() override {
        return {CMIOExtensionPropertyProviderManufacturer};
    }
    std::shared_ptr<CMIOExtensionProviderProperties>
    providerPropertiesForProperties(const CMIOExtensionPropertySet&, std::shared_ptr<NSError>*) override {
        auto properties =
            std::make_shared<CMIOExtensionProviderProperties>(CMIOExtensionPropertyDictionary{});
        properties->setManufacturer("Maker");
        return properties;
    }
    bool setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>&,
                               std::shared_ptr<NSError>*) override {
        return true;
    }
    bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                       std::shared_ptr<NSError>* error) override {
        if (onCall)
            onCall();
        // A refused client is logged too, which lets a test see that the provider was asked at
        // all.
        log_.add("connect " + std::to_string(client->pid()));
        if (refuse && error)
            *error = NSError::errorWithDomain("Test", 2);
        return !refuse;
    }
    void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) override {
        if (onCall)
            onCall();
        log_.add("disconnect " + std::to_string(client->pid()));
    }
    bool refuse = false;
    std::function<void()> onCall; // runs on the thread of each call

private:
    CallLog& log_;
};

// A provider with one device, a source stream and a sink stream, all fakes.
class Extension : public ::testing::Test {
protected:
    void SetUp() override {
        providerSource = std::make_shared<FakeProvider>(log);
        deviceSource = std::make_shared<FakeDevice>();
        sourceStreamSource = std::make_shared<FakeStream>(log, "source");
        sinkStreamSource = std::make_shared<FakeStream>(log, "sink");
        // The null stands for no client queue. The test of the queue builds a second provider over
        // the same source.
        provider = std::make_shared<CMIOExtensionProvider>(providerSource, nullptr);
        device =
            std::make_shared<CMIOExtensionDevice>("Camera", NSUUID(deviceText), std::nullopt, deviceSource);
        sourceStream = std::make_shared<CMIOExtensionStream>(
            "Out", NSUUID(sourceText), CMIOExtensionStreamDirectionSource,
            CMIOExtensionStreamClockTypeHostTime, sourceStreamSource);
        sinkStream =
            std::make_shared<CMIOExtensionStream>("In", NSUUID(sinkText), CMIOExtensionStreamDirectionSink,
                                                  CMIOExtensionStreamClockTypeHostTime, sinkStreamSource);
        // The source goes in first, so it is stream 0 and the sink stream 1. Tests of the order
        // and of the published report rely on this.
        ASSERT_TRUE(device->addStream(sourceStream, nullptr));
        ASSERT_TRUE(device->addStream(sinkStream, nullptr));
        ASSERT_TRUE(provider->addDevice(device, nullptr));
        // Size and pixel format must match the buffers made in frame(), because a sample buffer is
        // refused when its format description doesn't fit its image.
        CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1280, 720, nullptr,
                                       &format);
    }
    void TearDown() override {
        CFRelease(format);
        testing_::reset();
    }

    // Connects with a fixed signing identifier and drops the connect entry from the log, so a test
    // sees only what follows. Tests that need that entry, or a client without an identifier, call
    // ExtensionClient::connect themselves.
    std::shared_ptr<ExtensionClient> connect(std::int32_t pid) {
        auto client = ExtensionClient::connect(provider, {"com.ostrel.OstrelRelay", pid, std::nullopt});
        EXPECT_NE(client, nullptr);
        log.take();
        return client;
    }

    // A 1280 x 720 frame whose bytes are all `fill`.
    CMSampleBufferRef frame(std::uint8_t fill) {
        CVPixelBufferRef pixels = nullptr;
        EXPECT_EQ(
            CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, kCVPixelFormatType_32BGRA, nullptr, &pixels),
            kCVReturnSuccess);
        // The base address may be read or written by the CPU only between lock and unlock.
        CVPixelBufferLockBaseAddress(pixels, 0);
        // The data size includes any padding at the row ends, so the last bytes hold the fill
        // value as well as the first.
        std::memset(CVPixelBufferGetBaseAddress(pixels), fill, CVPixelBufferGetDataSize(pixels));
        CVPixelBufferUnlockBaseAddress(pixels, 0);
        // The frame lasts 1/30 s, is presented at 7/30 s and has no decode time. The fixed 7/30
        // lets a test tell the presentation time from the host time given when sending.
        const CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(7, 30), kCMTimeInvalid};
        CMSampleBufferRef sample = nullptr;
        EXPECT_EQ(CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr,
                                                     format, &timing, &sample),
                  noErr);
        // The sample buffer keeps its own reference to the pixels, so the one from the creation is
        // given up here.
        CVPixelBufferRelease(pixels);
        return sample;
    }

    // Declared before the fakes and therefore destroyed after them, since they refer to it.
    CallLog log;
    std::shared_ptr<FakeProvider> providerSource;
    std::shared_ptr<FakeDevice> deviceSource;
    std::shared_ptr<FakeStream> sourceStreamSource, sinkStreamSource;
    std::shared_ptr<CMIOExtensionProvider> provider;
    std::shared_ptr<CMIOExtensionDevice> device;
    std::shared_ptr<CMIOExtensionStream> sourceStream, sinkStream;
    CMVideoFormatDescriptionRef format = nullptr;
};

TEST(CMIOExtensionProperties, SettersFillAndClearTheDictionary) {
    CMIOExtensionStreamProperties properties({});
    EXPECT_TRUE(properties.propertiesDictionary().empty());
    // Index 0 is a real value and has to count as set, unlike std::nullopt.
    properties.setActiveFormatIndex(0);
    properties.setFrameDuration(CMTimeMake(1, 30));
    properties.setSinkBufferQueueSize(3);
    EXPECT_EQ(properties.activeFormatIndex(), 0);
    EXPECT_EQ(CMTimeCompare(properties.frameDuration(), CMTimeMake(1, 30)), 0);
    EXPECT_EQ(properties.sinkBufferQueueSize(), 3);
    EXPECT_FALSE(properties.sinkBuffersRequiredForStartup().has_value());
    EXPECT_EQ(properties.propertiesDictionary().size(), 3u);
    properties.setActiveFormatIndex(std::nullopt);
    // An invalid time clears its entry as std::nullopt does for the index. Of the three entries
    // only the queue size is left.
    properties.setFrameDuration(kCMTimeInvalid);
    EXPECT_EQ(properties.propertiesDictionary().size(), 1u);
    EXPECT_TRUE(CMTIME_IS_INVALID(properties.frameDuration()));

    CMIOExtensionDeviceProperties device({});
    device.setTransportType(0x76697274);
    device.setModel("Model");
    EXPECT_EQ(device.transportType(), 0x76697274);
    EXPECT_EQ(device.model(), "Model");
    CMIOExtensionProviderProperties provider({});
    provider.setManufacturer("Maker");
    EXPECT_EQ(provider.manufacturer(), "Maker");
}

TEST_F(Extension, PublishingKeepsOrderAndRefusesDuplicatesAndInjectedFaults) {
    const auto streams = device->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], sourceStream);
    EXPECT_EQ(streams[1], sinkStream);
    std::shared_ptr<NSError> error;
    // The sink is already in this device. The message must contain the stream's ID, so that a log
    // shows which one was added twice.
    EXPECT_FALSE(device->addStream(sinkStream, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->localizedDescription().find(sinkText), std::string::npos);
    EXPECT_FALSE(provider->addDevice(device, &error));

    // The fault is chosen by the method's name, and its status must come back unchanged as the
    // error's code.
    testing_::injectStatus("-[CMIOExtensionProvider addDevice:error:]", -12345);
    // A fresh UUID rules out a refusal as a duplicate, so the failure can come only from the
    // injected status.
    auto other = std::make_shared<CMIOExtensionDevice>("Other", NSUUID(), std::nullopt, deviceSource);
    EXPECT_FALSE(provider->addDevice(other, &error));
    EXPECT_EQ(error->code(), -12345);
    EXPECT_EQ(error->localizedDescription(),
              "The operation couldn\u2019t be completed. (CMIOExtensionErrorDomain error -12345.)");
    testing_::injectStatus("-[CMIOExtensionDevice addStream:error:]", -1);
    EXPECT_FALSE(other->addStream(sourceStream, &error));
    EXPECT_EQ(error->code(), -1);
}

TEST_F(Extension, ClientsReachTheSourcesInTheOrderTheSystemWould) {
    // A refusal gives the caller no client, and the log below holds the connection alone: no
    // disconnection follows for a client that never got in.
    providerSource->refuse = true;
    std::shared_ptr<NSError> error;
    EXPECT_EQ(ExtensionClient::connect(provider, {std::nullopt, 5, std::nullopt}, &error), nullptr);
    ASSERT_NE(error, nullptr);
    providerSource->refuse = false;
    EXPECT_EQ(log.take(), (std::vector<std::string>{"connect 5"}));

    auto client = connect(7);
    EXPECT_EQ(client->client()->signingID(), "com.ostrel.OstrelRelay");
    EXPECT_EQ(client->client()->pid(), 7);
    // Three starts fail at three depths. The refused sink logs only authorize, the failing source
    // logs authorize and start, and the unknown ID reaches no source at all.
    sinkStreamSource->authorize = false;
    EXPECT_FALSE(client->startStream(sinkText));
    sinkStreamSource->authorize = true;
    sourceStreamSource->startFails = true;
    EXPECT_FALSE(client->startStream(sourceText));
    sourceStreamSource->startFails = false;
    EXPECT_FALSE(client->startStream("not a stream"));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"sink authorize 7", "source authorize 7", "source start"}));

    // Starts are counted, not just noted. Two starts and one stop leave one source start open, and
    // the sink has one, so disconnecting makes one stop call for each.
    EXPECT_TRUE(client->startStream(sourceText));
    EXPECT_TRUE(client->startStream(sourceText));
    EXPECT_TRUE(client->startStream(sinkText));
    EXPECT_TRUE(client->stopStream(sourceText));
    log.take();
    client->disconnect();
    EXPECT_FALSE(client->connected());
    // The system stops for a vanished client what it left running, once per
    // start, and only then tells the provider: a stop after the disconnection
    // could end what a newer client started meanwhile.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"source stop", "sink stop", "disconnect 7"}));
    // A second disconnection is harmless: it repeats neither the stops nor the call to the
    // provider.
    client->disconnect();
    EXPECT_TRUE(log.take().empty());
}

// Checks the code of `pid` as an extension would, through the Security framework.
bool codeIsValid(std::int32_t pid) {
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pid);
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {number};
    // With these callbacks the dictionary retains the number, so both are released separately at
    // the end.
    CFDictionaryRef attributes =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    SecCodeRef code = nullptr;
    OSStatus status = SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &code);
    // There is a code object to check and release only when the lookup succeeded.
    if (status == errSecSuccess) {
        status = SecCodeCheckValidity(code, kSecCSDefaultFlags, nullptr);
        CFRelease(code);
    }
    CFRelease(attributes);
    CFRelease(number);
    return status == errSecSuccess;
}

// The system log says why a start was refused, from the code-signing calls
// the stream source made for the client while it decided and from who else
// feeds the stream.
TEST_F(Extension, ARefusedStartIsLoggedWithWhatTheSignatureCheckSaid) {
    testing_::World world;
    // Process 7 exists but is unsigned, so its check fails, while 8 is signed and passes. The
    // feeder, 9, needs no entry because its code is never checked.
    world.codeIdentities = {
        {7, false, "", "", testing_::CodeAnchor::none, true},
        {8, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", testing_::CodeAnchor::appleGeneric, true}};
    testing_::setWorld(world);
    constexpr std::int32_t feeder = 9;
    // The lambda below captures it by reference, so each row sets it before its client asks to
    // start.
    bool checkCode = false;
    // Only the feeder is let in; the others are refused after checking their
    // code or not, whatever the check says.
    sinkStreamSource->decide = [&](const CMIOExtensionClient& client) {
        if (client.pid() == feeder)
            return true;
        // The result is dropped on purpose. The client is refused either way, and only the call
        // made during the decision should change the log message.
        if (checkCode)
            codeIsValid(client.pid());
        return false;
    };
    struct Row {
        const char* name;
        std::int32_t pid;
        bool checksCode;
        bool otherFeeds;
        std::string says;
    };
    // The last two rows use the same signed process and the same check. They differ only in the
    // other feeder, which the message then names in place of the passed signature.
    const Row rows[] = {
        {"OnItsIdentifierAlone", 7, false, false,
         "cmio: pid 7 (com.ostrel.OstrelRelay) was refused at sink stream \"In\" before any code-signing "
         "call"},
        {"ByTheCheck", 7, true, false,
         "cmio: pid 7 (com.ostrel.OstrelRelay) was refused at sink stream \"In\" by the code-signing check: "
         "SecCodeCheckValidity returned -67062 (errSecCSUnsigned)"},
        {"AfterItPassed", 8, true, false,
         "cmio: pid 8 (com.ostrel.OstrelRelay) was refused at sink stream \"In\" after its code signature "
         "passed"},
        {"WhileAnotherFeeds", 8, true, true,
         "cmio: pid 8 (com.ostrel.OstrelRelay) was refused at sink stream \"In\" while pid 9 feeds it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared outside the condition so that the feeder's client still exists while the second
        // one is refused.
        std::shared_ptr<ExtensionClient> other;
        if (row.otherFeeds) {
            other = connect(feeder);
            ASSERT_TRUE(other->startStream(sinkText));
        }
        checkCode = row.checksCode;
        // Cleared after the feeder has started, so the messages searched below come from this
        // row's client and not from earlier steps or rows.
        testing_::clearSystemLog();
        auto client = connect(row.pid);
        EXPECT_FALSE(client->startStream(sinkText));
        // Other messages may stand in the log, and the matching one may go on after the expected
        // words.
        EXPECT_THAT(testing_::systemLogMessages(), ::testing::Contains(::testing::StartsWith(row.says)));
    }
}

TEST_F(Extension, WithAClientQueueTheSourcesAreCalledOnIt) {
    dispatch_queue_t queue = dispatch_queue_create("com.ostrel.test.clients", DISPATCH_QUEUE_SERIAL);
    // The sources are shared with the fixture's provider, but only this provider has a queue.
    auto queued = std::make_shared<CMIOExtensionProvider>(providerSource, queue);
    dispatch_release(queue); // the provider keeps its own reference
    // The device already belongs to the fixture's provider. Only a second addition to the same
    // provider counts as a duplicate.
    ASSERT_TRUE(queued->addDevice(device, nullptr));
    std::vector<std::string> labels;
    // Reads the label at the moment of the call, so it names the queue that really runs the source
    // and not the one the test runs on.
    auto recordLabel = [&] { labels.push_back(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL)); };
    sourceStreamSource->onCall = recordLabel;
    providerSource->onCall = recordLabel;
    auto client = ExtensionClient::connect(queued, {std::nullopt, 3, std::nullopt});
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->startStream(sourceText));
    EXPECT_TRUE(client->stopStream(sourceText));
    client->disconnect();
    // The function refers to the local labels, while the sources live on in the fixture until
    // after this body ends.
    sourceStreamSource->onCall = nullptr;
    providerSource->onCall = nullptr;
    // connect, authorize, start, stop, disconnect
    EXPECT_EQ(labels, std::vector<std::string>(5, "com.ostrel.test.clients"));
}

TEST_F(Extension, ConsumeTakesTheClientsBuffersInOrderWithEachDelivery) {
    auto client = connect(7);
    // Taken with the client connected but before any frame exists, so each reference that the
    // frames leave behind shows up in the comparison at the end.
    const long before = testing_::liveObjectCount();
    struct Result {
        CMSampleBufferRef sample;
        std::uint64_t sequence;
        bool more;
        bool error;
        std::thread::id thread;
    };
    // Guards results, because the third completion arrives on another thread.
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Result> results;
    // The sample is stored without a reference of its own. That is enough for comparing pointers,
    // since the test holds first and second until the comparisons are done.
    auto handler = [&](CMSampleBufferRef sample, std::uint64_t sequence,
                       CMIOExtensionStreamDiscontinuityFlags, bool more,
                       const std::shared_ptr<NSError>& error) {
        std::lock_guard lock(mutex);
        results.push_back({sample, sequence, more, error != nullptr, std::this_thread::get_id()});
        done.notify_all();
    };
    CMSampleBufferRef first = frame(1), second = frame(2);
    // Each queued buffer gets the next sequence number, starting at 1, and the same number comes
    // back with its delivery.
    EXPECT_EQ(client->enqueue(first), 1u);
    EXPECT_EQ(client->enqueue(second), 2u);
    EXPECT_EQ(client->queuedSampleBuffers(), 2u);

    sinkStream->consumeSampleBufferFromClient(client->client(), handler);
    ASSERT_EQ(results.size(), 1u); // immediate: before the call returned
    EXPECT_EQ(results[0].sample, first);
    EXPECT_EQ(results[0].sequence, 1u);
    // The second frame is still waiting at this moment. After its own delivery the flag turns
    // false.
    EXPECT_TRUE(results[0].more);

    client->setCompletionDelivery(CompletionDelivery::held);
    // The request is accepted, but its completion waits until the test asks for it. That is why
    // the count of results stays at 1 here.
    sinkStream->consumeSampleBufferFromClient(client->client(), handler);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(client->heldCompletions(), 1u);
    EXPECT_TRUE(client->deliverHeldCompletion());
    // There was one held completion, so a second delivery finds none and says so.
    EXPECT_FALSE(client->deliverHeldCompletion());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].sample, second);
    EXPECT_EQ(results[1].sequence, 2u);
    EXPECT_FALSE(results[1].more);

    client->setCompletionDelivery(CompletionDelivery::frameworkThread);
    sinkStream->consumeSampleBufferFromClient(client->client(), handler);
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a completion that came before the wait began. The time limit
        // turns a lost completion into a failure instead of a hang.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() == 3; }));
    }
    EXPECT_EQ(results[2].sample, nullptr); // nothing waiting
    EXPECT_TRUE(results[2].error);
    EXPECT_NE(results[2].thread, std::this_thread::get_id());
    // Requests are counted whether or not they found a buffer: two did and the third did not.
    EXPECT_EQ(client->consumeRequests(), 3u);

    // A source stream consumes nothing.
    sourceStream->consumeSampleBufferFromClient(client->client(), handler);
    EXPECT_TRUE(results.back().error);

    // Disconnecting drops what is still queued.
    client->enqueue(first);
    // The client's queue keeps its own reference to first, so after these releases it alone keeps
    // the buffer alive until the disconnection.
    CFRelease(first);
    CFRelease(second);
    client->disconnect();
    EXPECT_EQ(testing_::liveObjectCount(), before);
}

TEST_F(Extension, SentBuffersReachEveryReaderWithTheirHostTime) {
    auto reader = connect(7);
    auto other = connect(8);
    // Stays connected after its stop, which shows that a started stream and not the connection
    // decides who receives buffers.
    auto stopped = connect(9);
    ASSERT_TRUE(reader->startStream(sourceText));
    ASSERT_TRUE(other->startStream(sourceText));
    ASSERT_TRUE(stopped->startStream(sourceText));
    ASSERT_TRUE(stopped->stopStream(sourceText));
    // This client still receives both buffers, but their pixels are not looked at, as
    // pixelsInspected shows below.
    other->setReading(true, false);
    CMSampleBufferRef black = frame(0), grey = frame(0x80);
    // The host time is passed beside the buffer and must arrive unchanged. The two differ by
    // 33,333,333 ns, about one frame at 30 per second, while both buffers carry the presentation
    // time 7/30 s.
    sourceStream->sendSampleBuffer(black, CMIOExtensionStreamDiscontinuityFlagNone, 1'000'000'000);
    sourceStream->sendSampleBuffer(grey, CMIOExtensionStreamDiscontinuityFlagTime, 1'033'333'333);
    sinkStream->sendSampleBuffer(grey, CMIOExtensionStreamDiscontinuityFlagNone, 1); // not a source: ignored
    EXPECT_EQ(testing_::sentSampleBuffers(*sourceStream), 2u);
    EXPECT_EQ(stopped->receivedCount(), 0u);
    const auto received = reader->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].hostTimeInNanoseconds, 1'000'000'000u);
    // The same pixel buffer is expected, not a copy with equal content.
    EXPECT_EQ(received[0].pixelBuffer, CMSampleBufferGetImageBuffer(black));
    EXPECT_TRUE(received[0].black);
    EXPECT_EQ(received[0].width, 1280u);
    EXPECT_EQ(received[0].pixelFormat, kCVPixelFormatType_32BGRA);
    EXPECT_EQ(CMTimeCompare(received[0].presentationTime, CMTimeMake(7, 30)), 0);
    EXPECT_EQ(received[1].hostTimeInNanoseconds, 1'033'333'333u);
    EXPECT_EQ(received[1].discontinuity, CMIOExtensionStreamDiscontinuityFlagTime);
    EXPECT_FALSE(received[1].black);
    // Eight bytes of the fill value 0x80, read at the start and at the end of the pixels, show
    // that the whole frame arrived.
    EXPECT_EQ(received[1].leadingBytes, 0x8080808080808080u);
    EXPECT_EQ(received[1].trailingBytes, 0x8080808080808080u);
    const auto uninspected = other->received();
    ASSERT_EQ(uninspected.size(), 2u);
    EXPECT_FALSE(uninspected[0].pixelsInspected);
    CFRelease(black);
    CFRelease(grey);

    // Reports that the buffer with sequence number 4 was put out at host time 99. The values are
    // arbitrary and have to be recorded as given.
    sinkStream->notifyScheduledOutputChanged(std::make_shared<CMIOExtensionScheduledOutput>(4, 99));
    const auto outputs = testing_::scheduledOutputs(*sinkStream);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].sequenceNumber, 4u);
    EXPECT_EQ(outputs[0].hostTimeInNanoseconds, 99u);
}

TEST_F(Extension, StartingTheServicePublishesAndReportsTheProvider) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Hands the write end of the pipe to the service as a number in the environment. The service
    // removes the variable again, which is checked below.
    setenv("OSTREL_PLATFORM_PUBLICATION_FD", std::to_string(fds[1]).c_str(), 1);
    CMIOExtensionProvider::startServiceWithProvider(provider);
    EXPECT_EQ(testing_::publishedProvider(), provider);
    EXPECT_EQ(std::getenv("OSTREL_PLATFORM_PUBLICATION_FD"), nullptr);
    std::string text;
    char buffer[4096];
    // Reads until the end of the stream, which comes only once the write end is closed. The test
    // doesn't close it, so the service has to, or this loop would wait forever.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    // The manufacturer, model and frame duration in the report come from the fakes, so the service
    // must have asked each source for its properties.
    const auto report = nlohmann::json::parse(text);
    EXPECT_EQ(report["properties"]["CMIOExtensionPropertyProviderManufacturer"], "Maker");
    const auto& published = report["devices"][0];
    EXPECT_EQ(published["deviceID"], deviceText);
    EXPECT_EQ(published["properties"]["CMIOExtensionPropertyDeviceModel"], "Model");
    EXPECT_EQ(published["streams"][0]["streamID"], sourceText);
    EXPECT_EQ(published["streams"][0]["direction"], "source");
    EXPECT_EQ(published["streams"][1]["direction"], "sink");
    // A time is written as its value and timescale, here 1 and 30.
    EXPECT_EQ(published["streams"][1]["properties"]["CMIOExtensionPropertyStreamFrameDuration"],
              nlohmann::json::array({1, 30}));
    // Resetting also withdraws the published provider, so it does not reach the next test.
    testing_::reset();
    EXPECT_EQ(testing_::publishedProvider(), nullptr);
}

TEST_F(Extension, ClientsFromSeveralThreadsAtOnce) {
    constexpr int threads = 4, rounds = 50;
    std::mutex mutex;
    std::condition_variable done;
    // Both counters are changed by completions on several threads and are read or written only
    // under the mutex.
    int completions = 0, consumed = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto client = ExtensionClient::connect(provider, {std::nullopt, 100 + t, std::nullopt});
            // Threads 1 and 3 get their completions on a framework thread, 0 and 2 before the
            // request returns, so both ways run at the same time.
            client->setCompletionDelivery(t % 2 ? CompletionDelivery::frameworkThread
                                                : CompletionDelivery::immediate);
            for (int round = 0; round < rounds; ++round) {
                client->startStream(sourceText);
                CMSampleBufferRef sample = frame(static_cast<std::uint8_t>(t));
                client->enqueue(sample);
                sourceStream->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone, round);
                // Given up before the buffer is consumed, which works because the client's queue
                // holds its own reference.
                CFRelease(sample);
                // The request names this thread's client, so it takes from that client's queue and
                // can't take a buffer another thread has queued.
                sinkStream->consumeSampleBufferFromClient(
                    client->client(), [&](CMSampleBufferRef buffer, std::uint64_t, auto, bool, const auto&) {
                        std::lock_guard lock(mutex);
                        ++completions;
                        consumed += buffer != nullptr;
                        // Notifying under the lock keeps the test from seeing the last count,
                        // leaving and destroying done before this call is over.
                        done.notify_all();
                    });
                client->stopStream(sourceText);
            }
            client->disconnect();
        });
    }
    for (auto& worker : workers)
        worker.join();
    std::unique_lock lock(mutex);
    // Joining the workers is not enough, as completions on framework threads may still be running.
    // They use locals of this test, so it waits for all 4 * 50 = 200 before it ends.
    ASSERT_TRUE(
        done.wait_for(lock, std::chrono::seconds(30), [&] { return completions == threads * rounds; }));
    EXPECT_EQ(consumed, threads * rounds); // each request found the buffer its client had just queued
}

} // namespace
