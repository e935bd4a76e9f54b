// The built OstrelAudio bundle, loaded and driven by the simulated audio
// server only through its factory and driver reference, on the virtual clock.
#include <OstrelAudioServer/AudioServer.hpp>

#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <CoreAudio/AudioServerPlugIn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <dlfcn.h>

namespace {

namespace platform = ostrel::platform::testing;
using namespace ostrel::platform::audioserver;

constexpr UInt32 bufferFrames = 512;
constexpr double sampleRate = 48000;
// Written out here and not taken from Loopback::readDelay, so a changed delay in the driver makes
// these tests fail.
constexpr std::int64_t delay = 1024;
constexpr std::uint64_t clockStart = 1'000'000'000;

constexpr AudioObjectPropertyAddress at(AudioObjectPropertySelector selector,
                                        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Host time of cycle `n` of a run whose clock started at `start`.
std::uint64_t cycleHostTime(std::uint64_t start, std::uint64_t n) {
    // Multiplies before dividing, so the truncation happens once and does not add up over the
    // cycles. Cycle 1 lies 512 * 10^9 / 48,000 = 10,666,666 ns after the start, and cycle 3
    // exactly 32,000,000 ns.
    return start + n * bufferFrames * 1'000'000'000ull / static_cast<std::uint64_t>(sampleRate);
}

// A sample that names its position exactly: (p + 1) / 2^24 is exact in a float.
float sampleOf(double position) {
    // The added 1 keeps position 0 apart from silence: it gives 1 / 2^24, not 0. Positions up to
    // 16,777,215 stay within 1.0, so the clamping of the mix leaves them unchanged.
    return static_cast<float>((position + 1) / 16'777'216.0);
}

// ---- The factory, in a fresh process each -----------------------------------

using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);

// Returns null when the bundle cannot be loaded or does not export the factory. The image is never
// closed, because the returned pointer leads into it.
Factory loadFactory() {
    const auto binary = std::filesystem::path(OSTREL_AUDIO_BUNDLE) / "Contents" / "MacOS" / "OstrelAudio";
    void* image = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr)
        return nullptr;
    return reinterpret_cast<Factory>(dlsym(image, "OstrelAudioFactory"));
}

// Counts only lines that begin with the prefix, since rfind from index 0 can match nowhere else.
// The count covers the time since the log was last cleared, so callers clear it before the calls
// they want to measure.
long devicesCreated() {
    const auto log = platform::systemLogMessages();
    return std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("libASPL: created device", 0) == 0;
    });
}

// Asks through the raw driver interface, since no simulated server exists in the child process. A
// failed query counts as no device. There is room for four IDs, so a graph with two devices would
// give 2 and not pass as 1.
UInt32 deviceCount(void* reference) {
    auto driver = static_cast<AudioServerPlugInDriverRef>(reference);
    const auto address = at(kAudioPlugInPropertyDeviceList);
    AudioObjectID ids[4] = {};
    UInt32 size = 0;
    if ((*driver)->GetPropertyData(driver, kAudioObjectPlugInObject, 0, &address, 0, nullptr, sizeof ids,
                                   &size, ids) != 0)
        return 0;
    return size / sizeof(AudioObjectID);
}

// Ends the child process with status 1, which the parent's expectation of status 0 rejects. The
// condition's text goes to stderr to show which step failed.
#define REQUIRE(condition)                                                                                   \
    if (!(condition)) {                                                                                      \
        std::fprintf(stderr, "failed: %s\n", #condition);                                                    \
        std::exit(1);                                                                                        \
    }

// Runs in a child process: the plug-in is not loaded there yet.
void factoryBuildsOnceAndOnlyForThePluginType() {
    Factory factory = loadFactory();
    REQUIRE(factory != nullptr);
    // Loading the bundle may already have logged something; from here on devicesCreated() counts
    // only what the factory calls cause.
    platform::clearSystemLog();

    // Taken before the other type's UUID is created, so that object must be released again before
    // the counts are compared.
    const long liveBefore = platform::liveObjectCount();
    CFUUIDRef otherType = CFUUIDCreateFromString(nullptr, CFSTR("B4EA7432-1F9F-4D4C-B2EC-B51893630100"));
    REQUIRE(factory(nullptr, otherType) == nullptr);
    REQUIRE(factory(nullptr, nullptr) == nullptr);
    CFRelease(otherType);
    // A refused request must return before the static driver is initialised: no device was built
    // and no object stays behind.
    REQUIRE(devicesCreated() == 0);
    REQUIRE(platform::liveObjectCount() == liveBefore);

    void* first = factory(nullptr, kAudioServerPlugInTypeUUID);
    void* second = factory(nullptr, kAudioServerPlugInTypeUUID);
    REQUIRE(first != nullptr);
    // Equal pointers alone would not rule out a second graph that was built and dropped, so the
    // log must also show a single created device.
    REQUIRE(first == second);
    REQUIRE(devicesCreated() == 1);
    REQUIRE(deviceCount(first) == 1);
    // The death test needs the process to exit; simply returning from this function would count as
    // a failure.
    std::exit(0);
}

// Checks that a failed build is not remembered. The exception leaves the factory's static driver
// uninitialised, the factory turns it into null, and the next call runs makeDriver() again.
void factoryBuildsAgainAfterAFailedBuild() {
    Factory factory = loadFactory();
    REQUIRE(factory != nullptr);
    platform::clearSystemLog();
    // Must come before the first factory call, because a graph that was once built is never built
    // again in this process. The failure hits the first build below and no longer the second.
    platform::injectStatus("aspl::Device", -108, 0, 1);
    REQUIRE(factory(nullptr, kAudioServerPlugInTypeUUID) == nullptr);
    REQUIRE(devicesCreated() == 0);
    void* built = factory(nullptr, kAudioServerPlugInTypeUUID);
    REQUIRE(built != nullptr);
    // A third call must find the driver of the second one; the device count of 1 below then covers
    // all three calls.
    REQUIRE(factory(nullptr, kAudioServerPlugInTypeUUID) == built);
    REQUIRE(devicesCreated() == 1);
    REQUIRE(deviceCount(built) == 1);
    std::exit(0);
}

TEST(OstrelAudioFactory, BuildsTheGraphOnceAndOnlyForTheAudioServerPlugInType) {
    // The threadsafe style starts the test program anew for the child instead of only forking it.
    // The factory's driver is static, so a child forked after another test had loaded the plug-in
    // would inherit a finished graph.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(factoryBuildsOnceAndOnlyForThePluginType(), ::testing::ExitedWithCode(0), "");
}

TEST(OstrelAudioFactory, ReturnsNullWhenBuildingFailsAndBuildsOnTheNextCall) {
    // Needs a fresh process even more than the test above: with a driver already built, the
    // injected failure would never be reached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(factoryBuildsAgainAfterAFailedBuild(), ::testing::ExitedWithCode(0), "");
}

// ---- The device through the audio server -----------------------------------

struct Recording {
    // One entry per cycle here and in hostTimes, so the size is also the number of cycles the
    // recorder took part in.
    std::vector<double> inputTimes;
    std::vector<std::uint64_t> hostTimes;
    // Frame k of cycle n has its left sample at 2 * (n * 512 + k) and its right sample one
    // further. Frame 3 of cycle 1 is at 1,030 and 1,031.
    std::vector<float> samples; // interleaved stereo, every cycle appended
};

// Gives each test a new simulated server on a virtual clock that starts at clockStart, with the
// built bundle loaded into it. A test adds clients, starts their I/O and then moves the clock with
// runThroughCycle(); the clients' callbacks play known frames or append what they receive to a
// Recording, which is compared afterwards. Time stands still between those steps, so cycle counts
// and sample positions are exact.
class Microphone : public ::testing::Test {
protected:
    void SetUp() override {
        platform::reset();
        platform::useVirtualClock(clockStart);
        server = std::make_unique<AudioServer>(AudioServerOptions{bufferFrames});
        plugIn = &server->loadPlugIn(OSTREL_AUDIO_BUNDLE);
        device = server->findDevice(ostrel::programMicrophone.deviceUID);
        // A fatal failure here leaves SetUp before the null pointer is used, and GoogleTest then
        // skips the test body.
        ASSERT_NE(device, nullptr);
        // Must be set before the loop below, since volume() and mute() search the control list of
        // this object.
        id = device->objectID();
        // The plug-in lives on in the process: start every test from the
        // controls' initial settings.
        for (auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
            plugIn->set<Float32>(volume(scope), at(kAudioLevelControlPropertyDecibelValue), 0.0f);
            plugIn->set<UInt32>(mute(scope), at(kAudioBooleanControlPropertyValue), 0);
        }
    }

    void TearDown() override {
        // The plugIn and device pointers came from this server and must not be used from here on.
        // It goes before the platform state it ran on is reset.
        server.reset();
        platform::reset();
    }

    // Finds a control by asking each one in the device's list for its class and scope, so the
    // tests do not depend on the order in which the objects were numbered. Without a match the
    // test is marked as failed but goes on with the unknown object ID.
    AudioObjectID control(AudioObjectPropertyScope scope, AudioClassID classID) {
        for (AudioObjectID control :
             plugIn->getArray<AudioObjectID>(id, at(kAudioObjectPropertyControlList))) {
            if (plugIn->get<AudioClassID>(control, at(kAudioObjectPropertyClass)) == classID &&
                plugIn->get<UInt32>(control, at(kAudioControlPropertyScope)) == scope)
                return control;
        }
        ADD_FAILURE() << "no control of that class and scope";
        return kAudioObjectUnknown;
    }
    AudioObjectID volume(AudioObjectPropertyScope scope) {
        return control(scope, kAudioVolumeControlClassID);
    }
    AudioObjectID mute(AudioObjectPropertyScope scope) { return control(scope, kAudioMuteControlClassID); }

    // A client that plays frames naming their own output position.
    UInt32 addPositionPlayer() {
        return device->addClient({.processID = 100,
                                  .bundleID = "com.example.player",
                                  .plays = true,
                                  .ioProc = [](const IOCycle& cycle) {
                                      for (UInt32 k = 0; k < cycle.frames; ++k) {
                                          // The value comes from the cycle's output time and not
                                          // from a running count, so a skipped or repeated cycle
                                          // cannot shift the frames against their positions.
                                          const float value = sampleOf(cycle.outputSampleTime + k);
                                          cycle.output[2 * k] = value;
                                          // The opposite sign on the right channel reveals swapped
                                          // channels or a read that is off by one sample.
                                          cycle.output[2 * k + 1] = -value;
                                      }
                                  }});
    }

    UInt32 addConstantPlayer(float left, float right) {
        // Several of these can play at once, and the device then gets their sum. The callback
        // copies both levels, because it runs long after this call has returned.
        return device->addClient({.processID = 101,
                                  .bundleID = "com.example.tone",
                                  .plays = true,
                                  .ioProc = [=](const IOCycle& cycle) {
                                      for (UInt32 k = 0; k < cycle.frames; ++k) {
                                          cycle.output[2 * k] = left;
                                          cycle.output[2 * k + 1] = right;
                                      }
                                  }});
    }

    UInt32 addRecorder(Recording& recording) {
        // The callback keeps a reference, so the Recording must outlive the client's last cycle.
        // Tests declare it before the client is added.
        return device->addClient({.processID = 200,
                                  .bundleID = "com.example.recorder",
                                  .records = true,
                                  .ioProc = [&recording](const IOCycle& cycle) {
                                      recording.inputTimes.push_back(cycle.inputSampleTime);
                                      recording.hostTimes.push_back(cycle.hostTime);
                                      recording.samples.insert(recording.samples.end(), cycle.input,
                                                               cycle.input + 2 * cycle.frames);
                                  }});
    }

    // Advances the virtual clock to cycle `n` of the run that started at `start`.
    void runThroughCycle(std::uint64_t start, std::uint64_t n) {
        const std::uint64_t target = cycleHostTime(start, n);
        const std::uint64_t now = platform::hostTimeNanoseconds();
        // The values are unsigned, so a target already passed would wrap around to a huge step.
        // For cycle 0 of a run that starts now the two are equal and the clock stays where it is.
        if (target > now)
            platform::advanceClock(target - now);
    }

    std::unique_ptr<AudioServer> server;
    PlugIn* plugIn = nullptr;
    Device* device = nullptr;
    AudioObjectID id = kAudioObjectUnknown;
};

TEST_F(Microphone, PublishesTheDeviceExactly) {
    // Comparing the whole list also shows that the plug-in publishes no second device.
    EXPECT_EQ(plugIn->deviceIDs(), std::vector<AudioObjectID>{id});
    // makeDriver() gives the plug-in object no parameters, so the library's own default appears
    // here. The name "Ostrel" belongs to the device only.
    EXPECT_EQ(plugIn->getString(kAudioObjectPlugInObject, at(kAudioObjectPropertyManufacturer)), "libASPL");
    EXPECT_EQ(plugIn->getString(id, at(kAudioObjectPropertyName)), "Ostrel Microphone");
    EXPECT_EQ(plugIn->getString(id, at(kAudioObjectPropertyManufacturer)), "Ostrel");
    // The identifiers are spelled out instead of read from the shared description, so an
    // accidental change there is noticed.
    EXPECT_EQ(plugIn->getString(id, at(kAudioDevicePropertyDeviceUID)), "com.ostrel.audio");
    EXPECT_EQ(plugIn->getString(id, at(kAudioDevicePropertyModelUID)), "com.ostrel.audio.v1");
    EXPECT_EQ(plugIn->getString(id, at(kAudioDevicePropertyConfigurationApplication)), "com.ostrel");

    struct Value {
        const char* name;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        UInt32 expected;
    };
    // Properties that are read as a UInt32. Both device latencies are 0 although reads lag by
    // 1,024 frames: that delay is published on the input stream, and repeating it here would make
    // a client count it twice. The device is not running because no client has started I/O.
    const Value values[] = {
        {"class", kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, kAudioDeviceClassID},
        {"owner", kAudioObjectPropertyOwner, kAudioObjectPropertyScopeGlobal, kAudioObjectPlugInObject},
        {"transport type", kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal,
         kAudioDeviceTransportTypeVirtual},
        {"can be default (input)", kAudioDevicePropertyDeviceCanBeDefaultDevice,
         kAudioObjectPropertyScopeInput, 0},
        {"can be default (output)", kAudioDevicePropertyDeviceCanBeDefaultDevice,
         kAudioObjectPropertyScopeOutput, 0},
        {"can be default system device", kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
         kAudioObjectPropertyScopeOutput, 0},
        {"latency (input)", kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput, 0},
        {"latency (output)", kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, 0},
        {"safety offset", kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput, 0},
        {"zero time stamp period", kAudioDevicePropertyZeroTimeStampPeriod, kAudioObjectPropertyScopeGlobal,
         48000},
        {"alive", kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 1},
        {"hidden", kAudioDevicePropertyIsHidden, kAudioObjectPropertyScopeGlobal, 0},
        {"running", kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0},
        {"clock is stable", kAudioDevicePropertyClockIsStable, kAudioObjectPropertyScopeGlobal, 1},
        {"clock algorithm", kAudioDevicePropertyClockAlgorithm, kAudioObjectPropertyScopeGlobal,
         kAudioDeviceClockAlgorithmSimpleIIR},
        {"clock domain", kAudioDevicePropertyClockDomain, kAudioObjectPropertyScopeGlobal, 0},
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.name);
        EXPECT_EQ(plugIn->get<UInt32>(id, at(value.selector, value.scope)), value.expected);
    }

    // Kept out of the table because this value is a Float64 and the table reads four bytes.
    EXPECT_EQ(plugIn->get<Float64>(id, at(kAudioDevicePropertyNominalSampleRate)), 48000.0);
    const auto rates =
        plugIn->getArray<AudioValueRange>(id, at(kAudioDevicePropertyAvailableNominalSampleRates));
    ASSERT_EQ(rates.size(), 1u);
    // Equal ends describe one fixed rate, not a range to choose from.
    EXPECT_EQ(rates[0].mMinimum, 48000.0);
    EXPECT_EQ(rates[0].mMaximum, 48000.0);

    // The bridge finds the device by its UID.
    CFStringRef uid = CFSTR("com.ostrel.audio");
    AudioObjectID found = kAudioObjectUnknown;
    UInt32 size = sizeof found;
    // The UID travels as the qualifier: a pointer to the string reference, with the size of that
    // reference and not of the text. The result starts as the unknown object, so a call that wrote
    // nothing would fail the comparison below.
    ASSERT_EQ(plugIn->getPropertyData(kAudioObjectPlugInObject, at(kAudioPlugInPropertyTranslateUIDToDevice),
                                      size, &found, sizeof uid, &uid),
              0);
    EXPECT_EQ(found, id);
}

TEST_F(Microphone, PublishesOneInputAndOneOutputStreamWithTheirControls) {
    // The fields in order: rate, format, flags, bytes per packet, frames per packet, bytes per
    // frame, channels, bits per channel, reserved. Flags 9 is float (1) plus packed (8), and 8
    // bytes are two channels of 4 bytes.
    const AudioStreamBasicDescription program{48000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
    struct StreamCase {
        const char* name;
        AudioObjectPropertyScope scope;
        UInt32 direction;
        UInt32 terminal;
        UInt32 latency;
    };
    // Direction is 1 for input and 0 for output, as Core Audio defines it. Only the input carries
    // the loopback's delay.
    const StreamCase streams[] = {
        {"input", kAudioObjectPropertyScopeInput, 1, kAudioStreamTerminalTypeMicrophone, 1024},
        {"output", kAudioObjectPropertyScopeOutput, 0, kAudioStreamTerminalTypeSpeaker, 0},
    };
    // Asked in the global scope, the device lists both streams; the loop below narrows the scope
    // to one direction. Four controls are a volume and a mute for each of them.
    EXPECT_EQ(plugIn->getArray<AudioObjectID>(id, at(kAudioDevicePropertyStreams)).size(), 2u);
    EXPECT_EQ(plugIn->getArray<AudioObjectID>(id, at(kAudioObjectPropertyControlList)).size(), 4u);
    for (const auto& s : streams) {
        SCOPED_TRACE(s.name);
        const auto ids = plugIn->getArray<AudioObjectID>(id, at(kAudioDevicePropertyStreams, s.scope));
        ASSERT_EQ(ids.size(), 1u);
        const AudioObjectID stream = ids[0];
        EXPECT_EQ(plugIn->get<UInt32>(stream, at(kAudioObjectPropertyClass)), kAudioStreamClassID);
        EXPECT_EQ(plugIn->get<UInt32>(stream, at(kAudioStreamPropertyDirection)), s.direction);
        EXPECT_EQ(plugIn->get<UInt32>(stream, at(kAudioStreamPropertyTerminalType)), s.terminal);
        EXPECT_EQ(plugIn->get<UInt32>(stream, at(kAudioStreamPropertyStartingChannel)), 1u);
        EXPECT_EQ(plugIn->get<UInt32>(stream, at(kAudioStreamPropertyLatency)), s.latency);
        EXPECT_EQ(plugIn->get<UInt32>(stream, at(kAudioStreamPropertyIsActive)), 1u);
        for (auto selector : {kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat}) {
            const auto format = plugIn->get<AudioStreamBasicDescription>(stream, at(selector));
            // Comparing bytes is exact here, since the structure is one Float64 followed by eight
            // UInt32 and has no padding. It covers the reserved field too.
            EXPECT_EQ(std::memcmp(&format, &program, sizeof format), 0);
        }
        for (auto selector :
             {kAudioStreamPropertyAvailableVirtualFormats, kAudioStreamPropertyAvailablePhysicalFormats}) {
            const auto formats = plugIn->getArray<AudioStreamRangedDescription>(stream, at(selector));
            ASSERT_EQ(formats.size(), 1u);
            EXPECT_EQ(std::memcmp(&formats[0].mFormat, &program, sizeof program), 0);
            EXPECT_EQ(formats[0].mSampleRateRange.mMinimum, 48000.0);
            EXPECT_EQ(formats[0].mSampleRateRange.mMaximum, 48000.0);
        }

        const AudioObjectID level = volume(s.scope);
        EXPECT_EQ(plugIn->get<UInt32>(level, at(kAudioObjectPropertyBaseClass)), kAudioLevelControlClassID);
        EXPECT_EQ(plugIn->get<UInt32>(level, at(kAudioControlPropertyElement)),
                  kAudioObjectPropertyElementMain);
        // 0 dB is the top of the range and therefore 1.0 on the scalar scale. SetUp has put the
        // control there, whatever an earlier test left.
        EXPECT_EQ(plugIn->get<Float32>(level, at(kAudioLevelControlPropertyDecibelValue)), 0.0f);
        EXPECT_EQ(plugIn->get<Float32>(level, at(kAudioLevelControlPropertyScalarValue)), 1.0f);
        const auto range = plugIn->get<AudioValueRange>(level, at(kAudioLevelControlPropertyDecibelRange));
        EXPECT_EQ(range.mMinimum, -96.0);
        EXPECT_EQ(range.mMaximum, 0.0);
        // 96 steps of one decibel: half a step below 0 dB is still the top step.
        plugIn->set<Float32>(level, at(kAudioLevelControlPropertyDecibelValue), -0.4f);
        EXPECT_EQ(plugIn->get<Float32>(level, at(kAudioLevelControlPropertyDecibelValue)), 0.0f);
        // Just past half a step, the value goes to the next step down. The control is left at -1
        // dB, which SetUp undoes for the next test.
        plugIn->set<Float32>(level, at(kAudioLevelControlPropertyDecibelValue), -0.6f);
        EXPECT_EQ(plugIn->get<Float32>(level, at(kAudioLevelControlPropertyDecibelValue)), -1.0f);

        const AudioObjectID off = mute(s.scope);
        EXPECT_EQ(plugIn->get<UInt32>(off, at(kAudioObjectPropertyBaseClass)), kAudioBooleanControlClassID);
        EXPECT_EQ(plugIn->get<UInt32>(off, at(kAudioControlPropertyElement)),
                  kAudioObjectPropertyElementMain);
        EXPECT_EQ(plugIn->get<UInt32>(off, at(kAudioBooleanControlPropertyValue)), 0u);
    }
}

TEST_F(Microphone, ReturnsWhatWasPlayedExactly1024FramesLater) {
    Recording recording;
    const UInt32 player = addPositionPlayer();
    const UInt32 recorder = addRecorder(recording);
    // Both clients start before the clock moves, so both take part from cycle 0 on.
    device->startIO(player);
    device->startIO(recorder);
    EXPECT_EQ(plugIn->get<UInt32>(id, at(kAudioDevicePropertyDeviceIsRunning)), 1u);
    constexpr std::uint64_t cycles = 20;
    runThroughCycle(clockStart, cycles - 1);
    // Fatal, because the loop below indexes the recording for every cycle.
    ASSERT_EQ(recording.inputTimes.size(), cycles);

    // The first frame played is at output time 512 (cycle 0); it comes back
    // when the input time reaches 512 + 1024.
    std::size_t exact = 0;
    for (std::uint64_t n = 0; n < cycles; ++n) {
        SCOPED_TRACE("cycle " + std::to_string(n));
        EXPECT_EQ(recording.hostTimes[n], cycleHostTime(clockStart, n));
        // The input side runs one buffer behind the cycle: -512 in cycle 0, 0 in cycle 1. The
        // product is unsigned, so it becomes a double before the subtraction that can go below
        // zero.
        EXPECT_EQ(recording.inputTimes[n], static_cast<double>(n * bufferFrames) - bufferFrames);
        for (UInt32 k = 0; k < bufferFrames; ++k) {
            const double wanted = recording.inputTimes[n] + k - delay;
            // In cycle 3 the input time is 1,024, so positions 0 to 511 are wanted, which nobody
            // played. Cycle 4 wants 512 onwards and is the first with sound.
            const float expected = wanted >= bufferFrames ? sampleOf(wanted) : 0.0f;
            const std::size_t i = 2 * (n * bufferFrames + k);
            ASSERT_EQ(recording.samples[i], expected) << "frame " << k;
            // Holds for silence as well, since -0.0 and 0.0 compare equal.
            ASSERT_EQ(recording.samples[i + 1], -expected) << "frame " << k;
            exact += expected != 0.0f ? 1 : 0;
        }
    }
    // Cycles 0 to 3 are silent and the other 16 are full: 8,192 frames. Counting them makes sure
    // the comparison above did not run on silence alone.
    EXPECT_EQ(exact, (cycles - 4) * bufferFrames);
    EXPECT_EQ(device->ioErrors(), 0u);
}

TEST_F(Microphone, TwoRecordersReceiveIdenticalFrames) {
    Recording first, second;
    const UInt32 player = addPositionPlayer();
    const UInt32 a = addRecorder(first);
    const UInt32 b = addRecorder(second);
    for (UInt32 client : {player, a, b})
        device->startIO(client);
    runThroughCycle(clockStart, 9);
    ASSERT_EQ(first.inputTimes.size(), 10u);
    EXPECT_EQ(first.inputTimes, second.inputTimes);
    // Serving a frame does not take it out of the ring, so a second reader must get the same
    // samples, bit for bit in value.
    EXPECT_EQ(first.samples, second.samples);
    // Two silent recordings would be equal too, so at least one sample must differ from zero.
    EXPECT_NE(std::count(first.samples.begin(), first.samples.end(), 0.0f),
              static_cast<std::ptrdiff_t>(first.samples.size()));
}

// What a recorder hears of constant players under the device's controls.
TEST_F(Microphone, AppliesVolumeMuteAndClampingToTheMixAndTheInput) {
    // Each row sets the four controls and names its players. The expected pair is the mix after
    // its clamping but before any volume factor; the test multiplies the gains in itself.
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> players;
        Float32 outputDecibels;
        bool outputMuted;
        Float32 inputDecibels;
        bool inputMuted;
        float left, right; // as recorded, before the input volume
    };
    // In the second row the players add up to 1.25 and -1.25, so 1.0 and -1.0 are expected. The
    // volume rows keep the played values, because the factors come from the controls.
    const Case cases[] = {
        {"one player passes unchanged", {{0.25f, -0.5f}}, 0, false, 0, false, 0.25f, -0.5f},
        {"a mix beyond +/-1 is stored clamped",
         {{0.75f, -0.75f}, {0.5f, -0.5f}},
         0,
         false,
         0,
         false,
         1.0f,
         -1.0f},
        {"output volume scales the mix", {{0.5f, -0.5f}}, -6, false, 0, false, 0.5f, -0.5f},
        {"output mute stores silence", {{0.5f, -0.5f}}, 0, true, 0, false, 0.0f, 0.0f},
        {"input volume scales what the recorder gets", {{0.5f, -0.5f}}, 0, false, -12, false, 0.5f, -0.5f},
        {"input mute silences the recorder", {{0.5f, -0.5f}}, 0, false, 0, true, 0.0f, 0.0f},
    };
    const AudioObjectID outputVolume = volume(kAudioObjectPropertyScopeOutput);
    const AudioObjectID inputVolume = volume(kAudioObjectPropertyScopeInput);
    std::uint64_t start = clockStart;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugIn->set<Float32>(outputVolume, at(kAudioLevelControlPropertyDecibelValue), c.outputDecibels);
        plugIn->set<UInt32>(mute(kAudioObjectPropertyScopeOutput), at(kAudioBooleanControlPropertyValue),
                            c.outputMuted);
        plugIn->set<Float32>(inputVolume, at(kAudioLevelControlPropertyDecibelValue), c.inputDecibels);
        plugIn->set<UInt32>(mute(kAudioObjectPropertyScopeInput), at(kAudioBooleanControlPropertyValue),
                            c.inputMuted);
        // Read back after setting, so the expectation uses the control's own scalar value and the
        // test needs no decibel formula of its own.
        const auto outputGain = plugIn->get<Float32>(outputVolume, at(kAudioLevelControlPropertyScalarValue));
        const auto inputGain = plugIn->get<Float32>(inputVolume, at(kAudioLevelControlPropertyScalarValue));

        std::vector<UInt32> clients;
        for (auto [left, right] : c.players)
            clients.push_back(addConstantPlayer(left, right));
        Recording recording;
        clients.push_back(addRecorder(recording));
        for (UInt32 client : clients)
            device->startIO(client);
        // Cycles count from 0, so this gives the eight cycles that are asserted below.
        runThroughCycle(start, 7);
        // The recorder's callback refers to this pass's Recording, so it must be gone before the
        // pass ends. With no client left, the next pass begins a new run.
        for (UInt32 client : clients)
            device->removeClient(client);
        // Computed before the clock moves by the same millisecond, so the next run starts exactly
        // at `start` and runThroughCycle() reaches the cycle it names.
        start = platform::hostTimeNanoseconds() + 1'000'000;
        platform::advanceClock(1'000'000);

        // Cycle 7 reads positions 2048..2559, all written in cycles 3 and 4.
        ASSERT_EQ(recording.inputTimes.size(), 8u);
        // Clamped twice, as on the real path: the mix when it is stored, then the samples after
        // the input volume. The order matters once a value exceeds 1.0, because a lower input gain
        // must scale the clamped value and not the original one.
        const float left = std::clamp(std::clamp(c.left * outputGain, -1.0f, 1.0f) * inputGain, -1.0f, 1.0f);
        const float right =
            std::clamp(std::clamp(c.right * outputGain, -1.0f, 1.0f) * inputGain, -1.0f, 1.0f);
        for (UInt32 k = 0; k < bufferFrames; ++k) {
            const std::size_t i = 2 * (7 * bufferFrames + k);
            ASSERT_EQ(recording.samples[i], c.outputMuted || c.inputMuted ? 0.0f : left) << "frame " << k;
            ASSERT_EQ(recording.samples[i + 1], c.outputMuted || c.inputMuted ? 0.0f : right)
                << "frame " << k;
        }
    }
}

TEST_F(Microphone, InputMuteLeavesTheRingRecording) {
    Recording recording;
    const UInt32 player = addPositionPlayer();
    const UInt32 recorder = addRecorder(recording);
    const AudioObjectID inputMute = mute(kAudioObjectPropertyScopeInput);
    // Set before I/O starts, so no cycle of the first ten can pass sound to the recorder.
    plugIn->set<UInt32>(inputMute, at(kAudioBooleanControlPropertyValue), 1);
    device->startIO(player);
    device->startIO(recorder);
    runThroughCycle(clockStart, 9);
    // From cycle 4 on the wanted positions had been played, so the zeros there come from the mute
    // and not from an empty ring.
    EXPECT_EQ(std::count(recording.samples.begin(), recording.samples.end(), 0.0f),
              static_cast<std::ptrdiff_t>(recording.samples.size()));

    // Cycle 10 reads positions 3584..4095, written while the input was muted.
    plugIn->set<UInt32>(inputMute, at(kAudioBooleanControlPropertyValue), 0);
    // Exactly one more cycle. Its frames were played in cycle 6, so they can only be heard now if
    // the mute acts on the way out of the ring and not on the way in.
    runThroughCycle(clockStart, 10);
    ASSERT_EQ(recording.inputTimes.size(), 11u);
    for (UInt32 k = 0; k < bufferFrames; ++k) {
        const double wanted = recording.inputTimes[10] + k - delay;
        ASSERT_EQ(recording.samples[2 * (10 * bufferFrames + k)], sampleOf(wanted)) << "frame " << k;
    }
}

TEST_F(Microphone, ANewIOStartClearsWhatTheEarlierRunStored) {
    Recording first;
    const UInt32 player = addPositionPlayer();
    const UInt32 recorder = addRecorder(first);
    device->startIO(player);
    device->startIO(recorder);
    runThroughCycle(clockStart, 15);
    // Both clients have to stop: the ring is cleared when the device starts I/O, not when one more
    // client joins a running device.
    device->stopIO(recorder);
    device->stopIO(player);
    EXPECT_EQ(plugIn->get<UInt32>(id, at(kAudioDevicePropertyDeviceIsRunning)), 0u);
    // The first frame of cycle 15 belongs to position 15 * 512 - 512 - 1,024 = 6,144. Sound there
    // proves that the first run filled the ring, without which the silence checked later would
    // mean nothing.
    ASSERT_NE(first.samples[2 * 15 * bufferFrames], 0.0f);

    // Only a recorder in the second run: its positions coincide with the
    // first run's, whose frames are still in the ring but must not be served.
    platform::advanceClock(500'000'000);
    // Read after the pause, since the second run's cycles are counted from this moment.
    const std::uint64_t restart = platform::hostTimeNanoseconds();
    Recording second;
    const UInt32 listener = addRecorder(second);
    device->startIO(listener);
    // As many cycles as in the first run, so the same positions are wanted again. The first run
    // played 512 to 8,703, well below the ring's 32,768 slots, so none of its frames was
    // overwritten by later ones.
    runThroughCycle(restart, 15);
    ASSERT_EQ(second.inputTimes.size(), 16u);
    EXPECT_EQ(second.inputTimes.front(), -static_cast<double>(bufferFrames)); // the clock began anew
    EXPECT_EQ(second.hostTimes.front(), restart);
    // If the stamps survived the restart, positions from 512 on would match again and cycles 4 to
    // 15 would return old sound.
    EXPECT_EQ(std::count(second.samples.begin(), second.samples.end(), 0.0f),
              static_cast<std::ptrdiff_t>(second.samples.size()));
}

TEST_F(Microphone, ReleasesEveryStringItHandsOut) {
    // Counted after SetUp, so the server and the device graph are already included and only what
    // this test leaves behind changes the number.
    const long before = platform::liveObjectCount();
    // Repeated so that a string leaked on each call adds up, while the returned copies are simply
    // dropped.
    for (int i = 0; i < 3; ++i) {
        plugIn->getString(id, at(kAudioObjectPropertyName));
        plugIn->getString(id, at(kAudioDevicePropertyDeviceUID));
    }
    Recording recording;
    // Adding and removing a client that never starts I/O must leave no objects behind either.
    device->removeClient(addRecorder(recording));
    EXPECT_EQ(platform::liveObjectCount(), before);
}

} // namespace
