// The libASPL stand-in on its own: control curves and processing, I/O start
// counting, the device clock, the routing of I/O operations and deferred
// configuration changes.
#include <aspl/Driver.hpp>

#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

namespace platform = ostrel::platform::testing;

// The expected pairs fix the scale: 97 raw steps from 0 to 96, one decibel apart, with 96 at 0 dB.
// Raw 90 is therefore 90 - 96 = -6 dB.
TEST(AsplVolumeControl, MapsRawStepsDecibelsAndScalars) {
    struct Case {
        const char* name;
        enum { raw, decibels, scalar } set;
        float value;
        SInt32 expectedRaw;
        Float32 expectedDecibels;
    };
    const Case cases[] = {
        {"initial", Case::raw, 96, 96, 0.0f},
        {"decibels round to the nearest step", Case::decibels, -6.4f, 90, -6.0f},
        {"decibels above the range clamp", Case::decibels, 5.0f, 96, 0.0f},
        {"decibels below the range clamp", Case::decibels, -200.0f, 0, -96.0f},
        {"raw beyond the range clamps", Case::raw, 200, 96, 0.0f},
        {"negative raw clamps", Case::raw, -5, 0, -96.0f},
        {"scalar 0.5 is about -6 dB", Case::scalar, 0.5f, 90, -6.0f},
        {"scalar 0 is the lowest step", Case::scalar, 0.0f, 0, -96.0f},
        {"scalar above 1 is the top step", Case::scalar, 3.0f, 96, 0.0f},
    };
    // A fresh control per case keeps one case's value from hiding a setter that did nothing in the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        aspl::VolumeControl control(nullptr);
        if (c.set == Case::raw)
            control.SetRawValue(static_cast<SInt32>(c.value));
        else if (c.set == Case::decibels)
            control.SetDecibelValue(c.value);
        else
            control.SetScalarValue(c.value);
        EXPECT_EQ(control.GetRawValue(), c.expectedRaw);
        EXPECT_EQ(control.GetDecibelValue(), c.expectedDecibels);
        // The lowest step is silence, exactly 0, although the formula would give about 0.000016
        // for -96 dB. Elsewhere the scalar follows the step and not the value set: 0.5 is -6.02
        // dB, lands on -6 dB and reads back as about 0.501.
        const float scalar = c.expectedRaw == 0 ? 0.0f : std::pow(10.0f, c.expectedDecibels / 20.0f);
        EXPECT_FLOAT_EQ(control.GetScalarValue(), scalar);
    }
}

TEST(AsplStream, AppliesVolumeThenMuteWithClamping) {
    aspl::Stream stream(nullptr);
    auto volume = std::make_shared<aspl::VolumeControl>(nullptr);
    auto mute = std::make_shared<aspl::MuteControl>(nullptr);
    stream.AttachVolumeControl(volume);
    stream.AttachMuteControl(mute);

    // Two frames of two channels. The volume still stands at 0 dB, a gain of 1, so only the clamp
    // to -1 and 1 shows.
    std::vector<Float32> samples = {0.5f, -0.5f, 1.5f, -3.0f};
    stream.ApplyProcessing(samples.data(), 2, 2);
    EXPECT_EQ(samples, (std::vector<Float32>{0.5f, -0.5f, 1.0f, -1.0f}));

    volume->SetDecibelValue(-20);
    // At -20 dB the gain is 0.1, so 20 becomes 2 and is then clamped to 1. Clamping before the
    // gain would give 0.1 instead, which is how the order of the two shows.
    samples = {0.5f, -0.5f, 20.0f, -20.0f};
    stream.ApplyProcessing(samples.data(), 2, 2);
    const Float32 gain = volume->GetScalarValue();
    EXPECT_EQ(samples, (std::vector<Float32>{0.5f * gain, -0.5f * gain, std::min(20.0f * gain, 1.0f),
                                             std::max(-20.0f * gain, -1.0f)}));

    // The samples left by the previous step are nonzero, so the zeros can only come from the mute.
    mute->SetIsMuted(true);
    stream.ApplyProcessing(samples.data(), 2, 2);
    EXPECT_EQ(samples, std::vector<Float32>(4, 0.0f));
}

// Records what the device asks of its handlers.
class RecordingHandler : public aspl::ControlRequestHandler, public aspl::IORequestHandler {
public:
    // Counts refused starts too, since the count rises before the status is returned.
    OSStatus OnStartIO() override {
        ++starts;
        return startStatus;
    }
    void OnStopIO() override { ++stops; }
    // Records the call and marks the first sample, as a handler that supplies input would. A
    // missing client is recorded as 0.
    void OnReadClientInput(const std::shared_ptr<aspl::Client>& client, const std::shared_ptr<aspl::Stream>&,
                           Float64 zeroSampleTime, Float64 sampleTime, void* bytes,
                           UInt32 bytesCount) override {
        calls.push_back({"read", client ? client->GetClientID() : 0, zeroSampleTime, sampleTime, bytesCount});
        static_cast<Float32*>(bytes)[0] = 0.5f;
    }
    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>&, Float64 zeroSampleTime, Float64 sampleTime,
                            const void* bytes, UInt32 bytesCount) override {
        calls.push_back({"write", 0, zeroSampleTime, sampleTime, bytesCount});
        // Keeps the first sample as it arrives, which shows what processing was done before the
        // write.
        lastWritten = static_cast<const Float32*>(bytes)[0];
    }

    struct Call {
        std::string what;
        UInt32 client;
        Float64 zeroSampleTime, sampleTime;
        UInt32 bytes;
    };
    int starts = 0, stops = 0;
    OSStatus startStatus = 0;
    std::vector<Call> calls;
    Float32 lastWritten = 0;
};

class AsplDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // The virtual clock is set before the device is made, so that the device's times depend on
        // the test alone. Its start at 5 seconds keeps host times apart from times counted since
        // the start of I/O.
        platform::reset();
        platform::useVirtualClock(5'000'000'000);
        aspl::DeviceParameters parameters;
        parameters.SampleRate = 48000;
        device = std::make_shared<aspl::Device>(context, parameters);
        aspl::StreamParameters stream;
        // The same parameters serve both streams, with only the direction changed: packed 32-bit
        // float, two channels, so 8 bytes per frame.
        stream.Direction = aspl::Direction::Input;
        stream.Format = {48000.0, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32,
                         0};
        input = device->AddStreamWithControlsAsync(stream);
        stream.Direction = aspl::Direction::Output;
        output = device->AddStreamWithControlsAsync(stream);
        // One object takes both roles, so starts, stops and I/O calls are recorded in one place.
        device->SetControlHandler(handler);
        device->SetIOHandler(handler);
        // Client 7 is the one client the device knows; tests use other numbers where that makes a
        // difference.
        AudioServerPlugInClientInfo client{7, 1234, true, CFSTR("com.example.recorder")};
        ASSERT_EQ(device->AddClient(client), 0);
    }
    void TearDown() override { platform::reset(); }

    std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
    std::shared_ptr<aspl::Device> device;
    std::shared_ptr<aspl::Stream> input, output;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

// The device counts its starts: the handler hears of the first start and of the last stop, and a
// stop beyond that is an error. Client 8 was not added, yet its start counts as well.
TEST_F(AsplDevice, CallsOnStartIOOnlyWhenIOGoesFromStoppedToRunning) {
    EXPECT_EQ(device->StartIO(7), 0);
    EXPECT_EQ(device->StartIO(8), 0);
    EXPECT_EQ(handler->starts, 1);
    EXPECT_EQ(device->StopIO(7), 0);
    EXPECT_EQ(handler->stops, 0);
    EXPECT_TRUE(device->GetIsRunning());
    EXPECT_EQ(device->StopIO(8), 0);
    EXPECT_EQ(handler->stops, 1);
    EXPECT_FALSE(device->GetIsRunning());
    EXPECT_EQ(device->StopIO(8), kAudioHardwareNotRunningError);

    // A refused start must leave the count at zero. Otherwise the next start would look like a
    // second one and not reach the handler; the total of 3 is the first start, the refused one and
    // the retry.
    handler->startStatus = -1;
    EXPECT_EQ(device->StartIO(7), -1);
    EXPECT_FALSE(device->GetIsRunning());
    handler->startStatus = 0;
    EXPECT_EQ(device->StartIO(7), 0);
    EXPECT_EQ(handler->starts, 3);
}

// The expected values show a period of 48000 frames, which at 48000 Hz is one second of host time.
TEST_F(AsplDevice, RestartsItsClockAtEveryStartWithOneZeroTimeStampPerPeriod) {
    Float64 sample = -1;
    UInt64 host = 0, seed = 0, firstSeed = 0;
    // There is no timeline to report before I/O starts.
    EXPECT_EQ(device->GetZeroTimeStamp(7, &sample, &host, &seed), kAudioHardwareNotRunningError);
    ASSERT_EQ(device->StartIO(7), 0);
    const UInt64 start = platform::hostTimeNanoseconds();
    struct Step {
        UInt64 advance;
        Float64 sample;
        UInt64 host;
    };
    // The advances add up to 0, 0.999999999, 1 and 3.5 seconds after the start. The time stamp is
    // that of the last full period, so it changes exactly at one second, and 3.5 seconds give 3 *
    // 48000 = 144000 at start + 3 s, passing over the periods between.
    for (const Step& step :
         {Step{0, 0, start}, Step{999'999'999, 0, start}, Step{1, 48000, start + 1'000'000'000},
          Step{2'500'000'000, 144000, start + 3'000'000'000}}) {
        platform::advanceClock(step.advance);
        ASSERT_EQ(device->GetZeroTimeStamp(7, &sample, &host, &seed), 0);
        EXPECT_EQ(sample, step.sample);
        EXPECT_EQ(host, step.host);
        firstSeed = seed;
    }
    ASSERT_EQ(device->StopIO(7), 0);
    // Moves the clock so that the second start has a host time of its own. The timeline begins
    // again at sample 0, and the new seed tells clients that earlier time stamps no longer apply.
    platform::advanceClock(123);
    ASSERT_EQ(device->StartIO(7), 0);
    ASSERT_EQ(device->GetZeroTimeStamp(7, &sample, &host, &seed), 0);
    EXPECT_EQ(sample, 0);
    EXPECT_EQ(host, platform::hostTimeNanoseconds());
    EXPECT_NE(seed, firstSeed);
}

// First checks which operations the device says it will do, then runs three of them and follows
// one buffer through to the handler.
TEST_F(AsplDevice, AnnouncesAndRoutesTheIOOperations) {
    struct Announce {
        UInt32 operation;
        bool willDo;
    };
    for (const Announce& a : {Announce{kAudioServerPlugInIOOperationReadInput, true},
                              Announce{kAudioServerPlugInIOOperationProcessInput, true},
                              Announce{kAudioServerPlugInIOOperationProcessOutput, false},
                              Announce{kAudioServerPlugInIOOperationMixOutput, false},
                              Announce{kAudioServerPlugInIOOperationProcessMix, true},
                              Announce{kAudioServerPlugInIOOperationWriteMix, true},
                              Announce{kAudioServerPlugInIOOperationConvertInput, false},
                              Announce{kAudioServerPlugInIOOperationConvertMix, false}}) {
        SCOPED_TRACE(a.operation);
        // Both start at 2, a value the device is not expected to give, so a result it failed to
        // write is noticed. In place is expected even for operations it will not do.
        Boolean willDo = 2, inPlace = 2;
        ASSERT_EQ(device->WillDoIOOperation(7, a.operation, &willDo, &inPlace), 0);
        EXPECT_EQ(willDo != 0, a.willDo);
        EXPECT_EQ(inPlace, 1);
    }

    ASSERT_EQ(device->StartIO(7), 0);
    // Two seconds are two periods, hence the zero time stamp of 2 * 48000 = 96000 expected in the
    // read call.
    platform::advanceClock(2'000'000'000);
    Float64 zero = 0;
    UInt64 host = 0, seed = 0;
    ASSERT_EQ(device->GetZeroTimeStamp(7, &zero, &host, &seed), 0);
    AudioServerPlugInIOCycleInfo cycle{};
    // Input lies behind the zero time stamp and output ahead of it, so the sample time recorded
    // shows which of the two was passed on.
    cycle.mInputTime.mSampleTime = 96000 - 512;
    cycle.mOutputTime.mSampleTime = 96000 + 512;
    std::vector<Float32> buffer(2 * 16, 0.0f);
    ASSERT_EQ(device->DoIOOperation(input->GetID(), 7, kAudioServerPlugInIOOperationReadInput, 16, cycle,
                                    buffer.data(), nullptr),
              0);
    // Replaces the 0.5 left by the read with a value above full scale, so that the processing
    // shows as a clamp to 1.
    buffer[0] = 2.0f;
    ASSERT_EQ(device->DoIOOperation(output->GetID(), 0, kAudioServerPlugInIOOperationProcessMix, 16, cycle,
                                    buffer.data(), nullptr),
              0);
    EXPECT_EQ(buffer[0], 1.0f) << "the mix is processed by the output stream's volume";
    ASSERT_EQ(device->DoIOOperation(output->GetID(), 0, kAudioServerPlugInIOOperationWriteMix, 16, cycle,
                                    buffer.data(), nullptr),
              0);
    // Three operations make two calls: the mix is processed by the stream itself, in the buffer
    // that the write then hands over.
    ASSERT_EQ(handler->calls.size(), 2u);
    EXPECT_EQ(handler->calls[0].what, "read");
    EXPECT_EQ(handler->calls[0].client, 7u);
    EXPECT_EQ(handler->calls[0].zeroSampleTime, 96000);
    EXPECT_EQ(handler->calls[0].sampleTime, 96000 - 512);
    // Sizes reach these handlers in bytes, not frames: 16 frames of 8 bytes are 128.
    EXPECT_EQ(handler->calls[0].bytes, 16u * 8u);
    EXPECT_EQ(handler->calls[1].what, "write");
    EXPECT_EQ(handler->calls[1].sampleTime, 96000 + 512);
    EXPECT_EQ(handler->lastWritten, 1.0f);

    // An unknown stream and an unknown client give different errors. The mix operations above
    // passed client 0, which was not added either, as a mix belongs to no single client.
    EXPECT_EQ(device->DoIOOperation(9999, 7, kAudioServerPlugInIOOperationReadInput, 16, cycle, buffer.data(),
                                    nullptr),
              kAudioHardwareBadStreamError);
    EXPECT_EQ(device->DoIOOperation(input->GetID(), 99, kAudioServerPlugInIOOperationReadInput, 16, cycle,
                                    buffer.data(), nullptr),
              kAudioHardwareBadObjectError);
}

// Turning mixing off swaps the announced operations: per-client output processing replaces both
// mix operations. Reading input is not announced either, as the device has just one default
// stream, which is an output.
TEST(AsplDeviceMixing, WithoutMixingEachClientsOutputIsProcessedInstead) {
    aspl::DeviceParameters parameters;
    parameters.EnableMixing = false;
    auto device = std::make_shared<aspl::Device>(nullptr, parameters);
    device->AddStreamWithControlsAsync({});
    for (UInt32 operation :
         {kAudioServerPlugInIOOperationProcessOutput, kAudioServerPlugInIOOperationProcessMix,
          kAudioServerPlugInIOOperationWriteMix, kAudioServerPlugInIOOperationReadInput}) {
        Boolean willDo = 0, inPlace = 0;
        ASSERT_EQ(device->WillDoIOOperation(0, operation, &willDo, &inPlace), 0);
        EXPECT_EQ(willDo != 0, operation == kAudioServerPlugInIOOperationProcessOutput) << operation;
    }
}

// A host that only records configuration change requests.
struct FakeHost {
    // The driver keeps a pointer to this table once initialized, so the host must last as long as
    // the driver uses it.
    AudioServerPlugInHostInterface interface {};
    std::vector<UInt64> requested;
};

// Follows one change through its two stages: the device asks the host and passes it an action
// number, and the change takes effect when that number comes back through
// PerformConfigurationChange.
TEST(AsplConfiguration, StreamsAddedOnceAServerIsAttachedWaitForItToPerformTheChange) {
    auto context = std::make_shared<aspl::Context>();
    auto device = std::make_shared<aspl::Device>(context);
    auto plugin = std::make_shared<aspl::Plugin>(context);
    plugin->AddDevice(device);
    aspl::Driver driver(context, plugin);
    device->AddStreamWithControlsAsync({});
    EXPECT_EQ(device->GetStreamCount(aspl::Direction::Output), 1u)
        << "applied at once before a server attaches";

    // Static, because the callbacks are plain function pointers: a lambda that converts to one
    // cannot capture, but may name a static object. Clearing it keeps a repeated run of the test
    // from seeing old requests.
    static FakeHost host;
    host.requested.clear();
    host.interface.PropertiesChanged = [](AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                          const AudioObjectPropertyAddress*) -> OSStatus { return 0; };
    // Accepts the request without performing it, which leaves the moment of the change to the
    // test.
    host.interface.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef, AudioObjectID,
                                                         UInt64 action, void*) -> OSStatus {
        host.requested.push_back(action);
        return 0;
    };
    AudioServerPlugInDriverRef reference = driver.GetReference();
    ASSERT_EQ((*reference)->Initialize(reference, &host.interface), 0);
    aspl::StreamParameters inputParameters;
    inputParameters.Direction = aspl::Direction::Input;
    device->AddStreamWithControlsAsync(inputParameters);
    ASSERT_EQ(host.requested.size(), 1u);
    // Still 0 here: having asked is not enough for the stream to appear.
    EXPECT_EQ(device->GetStreamCount(aspl::Direction::Input), 0u);
    EXPECT_EQ(device->PerformConfigurationChange(host.requested[0], nullptr), 0);
    EXPECT_EQ(device->GetStreamCount(aspl::Direction::Input), 1u);
    // An action number works once; performing it again is refused and does not add a second
    // stream.
    EXPECT_EQ(device->PerformConfigurationChange(host.requested[0], nullptr),
              kAudioHardwareIllegalOperationError);
}

// Calls the driver as a host does, through the function table behind its reference, and checks the
// error chosen for each kind of wrong request.
TEST(AsplDriver, ServesTheDriverInterfaceAndTracesOnlyToTheSystemLog) {
    platform::clearSystemLog();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto context = std::make_shared<aspl::Context>();
    auto device = std::make_shared<aspl::Device>(context);
    auto plugin = std::make_shared<aspl::Plugin>(context);
    plugin->AddDevice(device);
    aspl::Driver driver(context, plugin);
    AudioServerPlugInDriverRef reference = driver.GetReference();
    // The reference stays the same between calls, so a host may compare or keep it.
    EXPECT_EQ(reference, driver.GetReference());

    LPVOID found = nullptr;
    EXPECT_EQ(
        (*reference)
            ->QueryInterface(reference, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &found),
        S_OK);
    EXPECT_EQ(found, reference);
    EXPECT_EQ((*reference)->QueryInterface(reference, CFUUIDGetUUIDBytes(IUnknownUUID), &found), S_OK);
    // This UUID names the plug-in type and not an interface. The variable still holds the
    // reference from the query before, so the null below shows that a failed query clears it.
    EXPECT_EQ((*reference)->QueryInterface(reference, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID), &found),
              E_NOINTERFACE);
    EXPECT_EQ(found, nullptr);

    const AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
    const AudioObjectPropertyAddress unknown{0x7A7A7A7A, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    // An object that does not exist and a property the object lacks are told apart by their
    // errors.
    EXPECT_EQ((*reference)->GetPropertyDataSize(reference, 4242, 0, &name, 0, nullptr, &size),
              kAudioHardwareBadObjectError);
    EXPECT_EQ((*reference)->GetPropertyDataSize(reference, device->GetID(), 0, &unknown, 0, nullptr, &size),
              kAudioHardwareUnknownPropertyError);
    EXPECT_FALSE((*reference)->HasProperty(reference, device->GetID(), 0, &unknown));
    // The plug-in is a valid object but not a device, so the error is about the kind of object.
    EXPECT_EQ((*reference)->StartIO(reference, plugin->GetID(), 1), kAudioHardwareBadDeviceError);
    EXPECT_EQ((*reference)->CreateDevice(reference, nullptr, nullptr, nullptr),
              kAudioHardwareUnsupportedOperationError);
    UInt32 data = 0;
    // The name can be read but not set, which is reported as an unsupported operation and not as
    // an unknown property.
    EXPECT_EQ(
        (*reference)->SetPropertyData(reference, device->GetID(), 0, &name, 0, nullptr, sizeof data, &data),
        kAudioHardwareUnsupportedOperationError);

    // Ends both captures. A host process owns these streams, so a driver that printed to them
    // would mix its text with the host's.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto log = platform::systemLogMessages();
    EXPECT_NE(
        std::find_if(log.begin(), log.end(),
                     [](const std::string& line) { return line.rfind("libASPL: created device", 0) == 0; }),
        log.end());
}

// A plug-in chooses where the kit's messages go when it makes its context.
TEST(AsplContext, TracesThroughTheTracerItWasMadeWith) {
    // Collects messages in place of sending them anywhere. Each is copied into a string, as a
    // string_view does not own its text.
    struct Capturing : aspl::Tracer {
        Capturing() : aspl::Tracer(Mode::Noop) {}
        void Message(std::string_view message) override { messages.emplace_back(message); }
        std::vector<std::string> messages;
    };
    platform::clearSystemLog();
    auto tracer = std::make_shared<Capturing>();
    auto context = std::make_shared<aspl::Context>(tracer);
    EXPECT_EQ(context->Tracer, tracer);
    auto device = std::make_shared<aspl::Device>(context);
    ASSERT_FALSE(tracer->messages.empty());
    // The tracer gets the bare message; the system log lines in the driver test carry a libASPL
    // prefix before the same words.
    EXPECT_EQ(tracer->messages[0].rfind("created device", 0), 0u) << tracer->messages[0];
    const auto log = platform::systemLogMessages();
    EXPECT_EQ(std::find_if(log.begin(), log.end(),
                           [](const std::string& line) { return line.rfind("libASPL:", 0) == 0; }),
              log.end())
        << "nothing reaches the system log past the context's own tracer";
}

// A control handler that keeps its own object per client.
class ClientKeeper : public aspl::ControlRequestHandler {
public:
    // Adds nothing but a type of its own, by which a test can tell the handler's objects from
    // clients the device might make itself.
    struct Kept : aspl::Client {
        using aspl::Client::Client;
    };
    // Records the request even when it refuses. A null result is the refusal.
    std::shared_ptr<aspl::Client> OnAddClient(const aspl::ClientInfo& info) override {
        added.push_back(info);
        if (refuse)
            return nullptr;
        return std::make_shared<Kept>(info);
    }
    void OnRemoveClient(std::shared_ptr<aspl::Client> client) override {
        // Holding the pointer keeps the client alive after the device has let go of it, so the
        // test can still compare it.
        removed.push_back(std::move(client));
    }

    bool refuse = false;
    std::vector<aspl::ClientInfo> added;
    std::vector<std::shared_ptr<aspl::Client>> removed;
};

// Takes one client through adding, lookup and removal, with a refused client in between.
TEST(AsplClients, TheControlHandlerMakesTheClientTheDeviceKeeps) {
    auto device = std::make_shared<aspl::Device>(nullptr);
    auto keeper = std::make_shared<ClientKeeper>();
    device->SetControlHandler(keeper);

    const AudioServerPlugInClientInfo recorder{7, 1234, true, CFSTR("com.example.recorder")};
    ASSERT_EQ(device->AddClient(recorder), 0);
    ASSERT_EQ(keeper->added.size(), 1u);
    EXPECT_EQ(keeper->added[0].ClientID, 7u);
    EXPECT_EQ(keeper->added[0].ProcessID, 1234);
    EXPECT_TRUE(keeper->added[0].IsNativeEndian);
    EXPECT_EQ(keeper->added[0].BundleID, "com.example.recorder");
    const auto kept = device->GetClientByID(7);
    // The cast succeeds only for an object made by the handler, not for a plain Client built from
    // the same record.
    ASSERT_NE(std::dynamic_pointer_cast<ClientKeeper::Kept>(kept), nullptr);
    EXPECT_EQ(kept->GetBundleID(), "com.example.recorder");

    keeper->refuse = true;
    // This client has no bundle ID. The refusal reaches the caller as an error, and the lookup
    // after it shows that nothing was kept under the number.
    EXPECT_EQ(device->AddClient({8, 99, true, nullptr}), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(device->GetClientByID(8), nullptr);

    ASSERT_EQ(device->RemoveClient(recorder), 0);
    ASSERT_EQ(keeper->removed.size(), 1u);
    // Compares pointers, so an equal copy would not do.
    EXPECT_EQ(keeper->removed[0], kept) << "the handler receives the object it made";
    EXPECT_EQ(device->GetClientByID(7), nullptr);
}

// Without mixing the device hands each client's output to the handler as
// float frames, after the stream's processing.
TEST(AsplClients, ClientOutputArrivesAsFloatFrames) {
    struct Writer : aspl::IORequestHandler {
        void OnWriteClientOutput(const std::shared_ptr<aspl::Client>& client,
                                 const std::shared_ptr<aspl::Stream>&, Float64, Float64 sampleTime,
                                 const Float32* frames, UInt32 frameCount, UInt32 channelCount) override {
            clientID = client->GetClientID();
            time = sampleTime;
            // Copies frames times channels samples, since the frames lie in a buffer that belongs
            // to the caller.
            written.assign(frames, frames + frameCount * channelCount);
            this->frameCount = frameCount;
            this->channelCount = channelCount;
        }
        UInt32 clientID = 0, frameCount = 0, channelCount = 0;
        Float64 time = 0;
        std::vector<Float32> written;
    };
    aspl::DeviceParameters parameters;
    // With mixing on, the device does not announce the per-client output operation used below.
    parameters.EnableMixing = false;
    auto device = std::make_shared<aspl::Device>(nullptr, parameters);
    aspl::StreamParameters streamParameters;
    streamParameters.Format = {
        48000.0, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
    auto output = device->AddStreamWithControlsAsync(streamParameters);
    auto writer = std::make_shared<Writer>();
    device->SetIOHandler(writer);
    ASSERT_EQ(device->AddClient({5, 1, true, nullptr}), 0);
    ASSERT_EQ(device->StartIO(5), 0);

    AudioServerPlugInIOCycleInfo cycle{};
    // The input time stays 0, so 1024 can only have come from the output time.
    cycle.mOutputTime.mSampleTime = 1024;
    // Three frames of two channels. The samples at 3 and -3 arrive as 1 and -1, so the stream's
    // processing ran before the handler was called.
    std::vector<Float32> buffer = {0.25f, -0.25f, 3.0f, -3.0f, 0.5f, 0.0f};
    ASSERT_EQ(device->DoIOOperation(output->GetID(), 5, kAudioServerPlugInIOOperationProcessOutput, 3, cycle,
                                    buffer.data(), nullptr),
              0);
    EXPECT_EQ(writer->clientID, 5u);
    EXPECT_EQ(writer->time, 1024);
    EXPECT_EQ(writer->frameCount, 3u);
    EXPECT_EQ(writer->channelCount, 2u);
    EXPECT_EQ(writer->written, (std::vector<Float32>{0.25f, -0.25f, 1.0f, -1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(device->StopIO(5), 0);
}

// Pins the values a plug-in gets when it sets nothing, as a changed default would alter such
// plug-ins without any error.
TEST(AsplDefaults, AreTheKitsOwn) {
    const aspl::Context context;
    EXPECT_NE(context.Tracer, nullptr);
    EXPECT_NE(context.Dispatcher, nullptr);
    // The host stays null until a server attaches, so code that uses it has to allow for that.
    EXPECT_EQ(context.Host, nullptr);
    // The kit fixes a context's services when it is made; only the host changes.
    static_assert(std::is_const_v<decltype(aspl::Context::Tracer)>);
    static_assert(std::is_const_v<decltype(aspl::Context::Dispatcher)>);
    static_assert(std::is_same_v<decltype(aspl::Context::Host), std::atomic<AudioServerPlugInHostRef>>);
    // A tracer must not turn into a context silently when passed where a context is expected.
    static_assert(!std::is_convertible_v<std::shared_ptr<aspl::Tracer>, aspl::Context>, "explicit");

    const aspl::ClientInfo client;
    EXPECT_FALSE(client.IsNativeEndian);

    const aspl::DeviceParameters device;
    EXPECT_EQ(device.ModelUID, "libaspl");
    EXPECT_EQ(device.ConfigurationApplicationBundleID, "");

    const aspl::StreamParameters stream;
    EXPECT_EQ(stream.Format.mFormatID, kAudioFormatLinearPCM);
    // The default is 16-bit integer audio, 2 channels * 2 bytes = 4 bytes per frame; tests that
    // look at float samples set their own format.
    EXPECT_EQ(stream.Format.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    EXPECT_EQ(stream.Format.mBitsPerChannel, 16u);
    EXPECT_EQ(stream.Format.mChannelsPerFrame, 2u);
    EXPECT_EQ(stream.Format.mBytesPerFrame, 4u);
    EXPECT_EQ(stream.Format.mSampleRate, 44100.0);

    // A driver made without arguments builds its own context, plug-in and storage, and the plug-in
    // starts with no devices.
    aspl::Driver driver;
    ASSERT_NE(driver.GetContext(), nullptr);
    ASSERT_NE(driver.GetPlugin(), nullptr);
    ASSERT_NE(driver.GetStorage(), nullptr);
    EXPECT_EQ(driver.GetPlugin()->GetContext(), driver.GetContext()) << "one context for the whole tree";
    EXPECT_EQ(driver.GetPlugin()->GetDeviceCount(), 0u);
}

// A host that keeps what the plug-in stores, as the audio server does.
struct StorageHost {
    // Must stay the first member: the callbacks receive only the address of this table and take it
    // for the address of the whole host.
    AudioServerPlugInHostInterface interface {};
    std::map<std::string, CFTypeRef> values;
    static StorageHost& of(AudioServerPlugInHostRef host) {
        return *reinterpret_cast<StorageHost*>(const_cast<AudioServerPlugInHostInterface*>(host));
    }
    // Names are compared as UTF-8 text, so two different string objects with the same characters
    // find the same value.
    static std::string key(CFStringRef text) {
        char buffer[256] = {};
        CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
        return buffer;
    }
    StorageHost() {
        // The callbacks capture nothing, as they must convert to plain function pointers; each
        // finds its host from the first argument.
        interface.CopyFromStorage = [](AudioServerPlugInHostRef host, CFStringRef name,
                                       CFPropertyListRef* out) {
            auto& values = of(host).values;
            // The value found is retained for the caller, who then owns a reference apart from the
            // one in the map. A missing name gives null and an error.
            auto found = values.find(key(name));
            *out = found != values.end() ? CFRetain(found->second) : nullptr;
            return found != values.end() ? OSStatus{0} : OSStatus{kAudioHardwareUnknownPropertyError};
        };
        interface.WriteToStorage = [](AudioServerPlugInHostRef host, CFStringRef name,
                                      CFPropertyListRef data) {
            // For a new name the map makes a null slot, so there is an old value to release only
            // when one is replaced.
            auto& slot = of(host).values[key(name)];
            if (slot != nullptr)
                CFRelease(slot);
            slot = CFRetain(data);
            return OSStatus{0};
        };
        interface.DeleteFromStorage = [](AudioServerPlugInHostRef host, CFStringRef name) {
            auto& values = of(host).values;
            auto found = values.find(key(name));
            if (found == values.end())
                return OSStatus{kAudioHardwareUnknownPropertyError};
            // Gives up the map's reference before the entry goes; erasing it would drop just the
            // pointer.
            CFRelease(found->second);
            values.erase(found);
            return OSStatus{0};
        };
    }
    // Releases what was not deleted, such as the blob in the test below, which would otherwise
    // upset its count of live objects.
    ~StorageHost() {
        for (auto& [name, value] : values)
            CFRelease(value);
    }
};

// The inner block ends before the objects are counted again. In it the host is declared before the
// driver and so destroyed after it, which keeps the table valid for the driver's whole life.
TEST(AsplStorage, KeepsValuesThroughTheServersStorageOnceAttached) {
    const long liveBefore = platform::liveObjectCount();
    {
        StorageHost host;
        aspl::Driver driver;
        aspl::Storage& storage = *driver.GetStorage();
        // With no server attached a write reports failure and is not saved up for later, as the
        // read after it shows.
        EXPECT_FALSE(storage.WriteString("name", "before the server")) << "no server to keep it yet";
        EXPECT_FALSE(storage.ReadString("name").second);

        AudioServerPlugInDriverRef reference = driver.GetReference();
        ASSERT_EQ((*reference)->Initialize(reference, &host.interface), 0);
        EXPECT_TRUE(storage.WriteString("name", "Ostrel"));
        EXPECT_TRUE(storage.WriteBytes("blob", {1, 2, 3}));
        EXPECT_EQ(storage.ReadString("name"), std::make_pair(std::string("Ostrel"), true));
        EXPECT_EQ(storage.ReadBytes("blob"), std::make_pair(std::vector<UInt8>{1, 2, 3}, true));
        EXPECT_FALSE(storage.ReadBytes("name").second) << "a value of another kind is not read";
        EXPECT_FALSE(storage.ReadString("missing").second);
        // Deleting works once; a second delete of the same name reports that there was nothing to
        // remove.
        EXPECT_TRUE(storage.DeleteValue("name"));
        EXPECT_FALSE(storage.ReadString("name").second);
        EXPECT_FALSE(storage.DeleteValue("name"));
    }
    EXPECT_EQ(platform::liveObjectCount(), liveBefore);
}

// The cycle's times as the audio server lays them out for every plug-in.
TEST(AsplDriverInterface, CycleInfoHasThePlatformsLayout) {
    using Info = AudioServerPlugInIOCycleInfo;
    // The offsets leave 64 bytes for each of the three time stamps: 16, 80, 144, then 208. Two
    // 8-byte rates follow, at 208 and 216, for a total of 224. A field added or resized would
    // shift what a host and a plug-in read from the same memory.
    EXPECT_EQ(offsetof(Info, mIOCycleCounter), 0u);
    EXPECT_EQ(offsetof(Info, mNominalIOBufferFrameSize), 8u);
    EXPECT_EQ(offsetof(Info, mCurrentTime), 16u);
    EXPECT_EQ(offsetof(Info, mInputTime), 80u);
    EXPECT_EQ(offsetof(Info, mOutputTime), 144u);
    EXPECT_EQ(offsetof(Info, mMainHostTicksPerFrame), 208u);
    // Two names for one field, so both must give the same offset.
    EXPECT_EQ(offsetof(Info, mMasterHostTicksPerFrame), 208u);
    EXPECT_EQ(offsetof(Info, mDeviceHostTicksPerFrame), 216u);
    EXPECT_EQ(sizeof(Info), 224u);
}

} // namespace
