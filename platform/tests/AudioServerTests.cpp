/*
 * Checks how the audio server loads plug-in bundles and what its I/O cycles carry. Bundles are
 * built in a folder of the test process from the test plug-in's binary and a generated info file,
 * then loaded, and either a device appears or an error explains why not. The cycle tests set a
 * virtual clock before creating the server, so cycles run only as the test advances time and their
 * times compare exactly. A client is added first and started next, and the device runs for as long
 * as some client is started.
 */
#include <OstrelAudioServer/AudioServer.hpp>

#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <unistd.h>

namespace {

namespace platform = ostrel::platform::testing;
using namespace ostrel::platform::audioserver;
namespace fs = std::filesystem;

// Bundles made from the test plug-in's binary with another info file.
class AudioServerBundles : public ::testing::Test {
protected:
    void SetUp() override {
        // Beside the test plug-in's own bundle folder, so the copies find the
        // build's libraries through the same relative run path.
        root = fs::path(TEST_PLUGIN_BUNDLE).parent_path().parent_path() /
               ("bundles-" + std::to_string(getpid()));
        // Process numbers are reused, so a folder left by an earlier run may already be here and
        // would make copying the binaries fail.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // An empty info text writes no Info.plist, and withBinary set to false leaves the MacOS folder
    // empty; the load failures below are built from these two switches and the info text.
    fs::path makeBundle(const std::string& name, const std::string& info, bool withBinary = true) {
        const fs::path bundle = root / (name + ".driver");
        fs::create_directories(bundle / "Contents" / "MacOS");
        if (!info.empty())
            std::ofstream(bundle / "Contents" / "Info.plist") << info;
        if (withBinary) {
            // A copy is a different file, so the loader maps it as a library of its own, with its
            // own globals such as the recorded cycles.
            fs::copy_file(fs::path(TEST_PLUGIN_BUNDLE) / "Contents" / "MacOS" / "AudioServerTestPlugIn",
                          bundle / "Contents" / "MacOS" / "AudioServerTestPlugIn");
        }
        return bundle;
    }

    // The same UUID appears twice: once mapped to the factory function and once listed under the
    // plug-in type. Both must agree, because it is the only link from the type to the function.
    static std::string info(const std::string& executable, const std::string& type,
                            const std::string& function) {
        return "<plist><dict><key>CFBundleIdentifier</key><string>com.example.test</string>"
               "<key>CFBundleExecutable</key><string>" +
               executable +
               "</string>"
               "<key>CFPlugInFactories</key><dict><key>11111111-2222-3333-4444-555555555555</key><string>" +
               function +
               "</string></dict>"
               "<key>CFPlugInTypes</key><dict><key>" +
               type +
               "</key><array><string>11111111-2222-3333-4444-555555555555</string></array></dict>"
               "</dict></plist>";
    }

    fs::path root;
};

// The factories compare the requested type with kAudioServerPlugInTypeUUID, so the info file has
// to register them under this one.
constexpr char pluginType[] = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// Each cycle's info as the plug-in receives it: the current, input and output
// times of cycle n, and the host ticks per frame of the device's rate.
TEST_F(AudioServerBundles, HandsThePlugInEachCyclesTimes) {
    platform::reset();
    // A start other than zero shows whether host times are counted from the clock's start or from
    // zero.
    constexpr std::uint64_t start = 9'000'000'000;
    platform::useVirtualClock(start);
    const fs::path bundle =
        makeBundle("Recording", info("AudioServerTestPlugIn", pluginType, "AudioServerTestRecordingFactory"));
    AudioServer server(AudioServerOptions{512});
    server.loadPlugIn(bundle);
    Device* device = server.findDevice("ostrel.test.device");
    ASSERT_NE(device, nullptr);
    // No I/O procedure is given: a started client is enough to make the device run its cycles.
    const UInt32 recorder = device->addClient({.processID = 3, .records = true});
    device->startIO(recorder);
    // Three buffers are 1536 frames, exactly 32,000,000 ns at 48,000 Hz. Cycle 0 is due at the
    // start and cycle 3 right at the end, which makes four.
    platform::advanceClock(3 * 512 * 1'000'000'000ull / 48'000);
    device->stopIO(recorder);

    // RTLD_NOLOAD gives a handle only if the server has this file loaded already, so the function
    // found reads the very instance that recorded the cycles. The dlclose below drops just this
    // extra reference.
    void* binary =
        dlopen((bundle / "Contents" / "MacOS" / "AudioServerTestPlugIn").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(binary, nullptr);
    auto recorded = reinterpret_cast<UInt32 (*)(AudioServerPlugInIOCycleInfo*, UInt32)>(
        dlsym(binary, "AudioServerTestRecordedCycles"));
    ASSERT_NE(recorded, nullptr);
    AudioServerPlugInIOCycleInfo cycles[8]{};
    // The function returns the total recorded, not the number copied, so a fifth cycle would show
    // here too.
    ASSERT_EQ(recorded(cycles, 8), 4u);
    dlclose(binary);
    for (UInt64 n = 0; n < 4; ++n) {
        SCOPED_TRACE("cycle " + std::to_string(n));
        const AudioServerPlugInIOCycleInfo& cycle = cycles[n];
        const Float64 now = static_cast<Float64>(n * 512);
        EXPECT_EQ(cycle.mIOCycleCounter, n);
        EXPECT_EQ(cycle.mNominalIOBufferFrameSize, 512u);
        EXPECT_EQ(cycle.mCurrentTime.mSampleTime, now);
        // Integer division drops the fraction: cycle 1 is due 10,666,666 ns after the start.
        EXPECT_EQ(cycle.mCurrentTime.mHostTime, start + n * 512 * 1'000'000'000ull / 48'000);
        // Cycle 0 therefore has the input time -512, before the device's first frame.
        EXPECT_EQ(cycle.mInputTime.mSampleTime, now - 512);
        EXPECT_EQ(cycle.mOutputTime.mSampleTime, now + 512);
        for (const AudioTimeStamp* time : {&cycle.mCurrentTime, &cycle.mInputTime, &cycle.mOutputTime}) {
            // The constant combines two flag bits, and comparing the masked value with it demands
            // both rather than either.
            EXPECT_EQ(time->mFlags & kAudioTimeStampSampleHostTimeValid, kAudioTimeStampSampleHostTimeValid);
        }
        EXPECT_DOUBLE_EQ(cycle.mMainHostTicksPerFrame, 1e9 / 48'000);
        EXPECT_DOUBLE_EQ(cycle.mDeviceHostTicksPerFrame, 1e9 / 48'000);
    }
    platform::reset();
}

TEST_F(AudioServerBundles, ExplainsWhyABundleCannotBeLoaded) {
    struct Case {
        const char* name;
        std::string info;
        bool binary;
        const char* message;
    };
    // Ordered roughly along the way a load takes: reading the info file, finding the executable
    // and factory names, opening the binary, calling the factory. Each message is a fragment that
    // must occur in the error text.
    const Case cases[] = {
        {"no info file", "", true, "Info.plist: cannot be read"},
        {"broken info file", "<plist><dict>", true, "property list line"},
        {"no executable named", "<plist><dict><key>CFBundleIdentifier</key><string>x</string></dict></plist>",
         true, "no CFBundleExecutable"},
        {"executable outside the bundle", info("../../x", pluginType, "AudioServerTestFactory"), true,
         "must be a file name"},
        {"no factory for the plug-in type",
         info("AudioServerTestPlugIn", "11111111-0000-0000-0000-000000000000", "AudioServerTestFactory"),
         true, "no factory registered"},
        {"binary missing", info("AudioServerTestPlugIn", pluginType, "AudioServerTestFactory"), false,
         "no such binary"},
        {"factory not exported", info("AudioServerTestPlugIn", pluginType, "NoSuchFactory"), true,
         "no factory function NoSuchFactory"},
        {"factory returns nothing", info("AudioServerTestPlugIn", pluginType, "AudioServerTestNullFactory"),
         true, "returned no plug-in"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = makeBundle("case" + std::to_string(index++), c.info, c.binary);
        // A server of its own for each case, so the empty device list shows that this failed load
        // left nothing behind.
        AudioServer server;
        try {
            server.loadPlugIn(bundle);
            // Reached only when loadPlugIn did not throw; the failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const AudioServerError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_TRUE(server.devices().empty());
    }
}

TEST_F(AudioServerBundles, LoadsEveryDriverOfAFolderAndSkipsBrokenOnes) {
    // The folder gets a bundle with a malformed info file, a working one and a folder without the
    // .driver ending; only the working one may count as loaded.
    makeBundle("Broken", "<plist>");
    fs::copy(TEST_PLUGIN_BUNDLE, root / "Good.driver", fs::copy_options::recursive);
    fs::create_directories(root / "NotABundle");
    // Cleared so that the message found below must stem from this load.
    platform::clearSystemLog();
    AudioServer server;
    EXPECT_EQ(server.loadPlugIns(root), 1u);
    ASSERT_NE(server.findDevice("ostrel.test.device"), nullptr);
    EXPECT_EQ(server.findDevice("no.such.device"), nullptr);
    // The original bundle offers the same device UID as the copy loaded above. The load must
    // throw, and the device count must stay at 1.
    EXPECT_THROW(server.loadPlugIn(TEST_PLUGIN_BUNDLE), AudioServerError);
    EXPECT_EQ(server.devices().size(), 1u);
    const auto log = platform::systemLogMessages();
    EXPECT_NE(std::find_if(
                  log.begin(), log.end(),
                  [](const std::string& line) { return line.find("skipped plug-in") != std::string::npos; }),
              log.end());
}

// The parameter is the buffer size in frames. The clock is made virtual in SetUp, before a test
// creates its server.
class AudioServerCycles : public ::testing::TestWithParam<UInt32> {
protected:
    void SetUp() override {
        platform::reset();
        platform::useVirtualClock(start);
    }
    void TearDown() override { platform::reset(); }
    static constexpr std::uint64_t start = 7'000'000'000;
};

// Cycles run at the device's clock: cycle n at n buffers after the start, with
// input one buffer behind and output one buffer ahead; the mix is the sum of
// the players' output.
TEST_P(AudioServerCycles, RunAtTheDeviceClockAndMixThePlayers) {
    const UInt32 frames = GetParam();
    AudioServer server(AudioServerOptions{frames});
    server.loadPlugIn(TEST_PLUGIN_BUNDLE);
    Device* device = server.findDevice("ostrel.test.device");
    ASSERT_NE(device, nullptr);

    struct Seen {
        UInt64 counter;
        UInt64 hostTime;
        Float64 input, output;
        std::vector<Float32> samples;
    };
    // Filled by the recorder's callback with copies of the samples, so they can be compared after
    // the cycles have ended.
    std::vector<Seen> seen;
    // The cycle counter is part of the value, so the mix differs from cycle to cycle and an old or
    // early one is noticed.
    auto player = [](Float32 value) {
        return [value](const IOCycle& cycle) {
            for (UInt32 i = 0; i < cycle.frames * cycle.outputChannels; ++i)
                cycle.output[i] = value + static_cast<Float32>(cycle.counter);
        };
    };
    const UInt32 a = device->addClient({.processID = 1, .plays = true, .ioProc = player(0.25f)});
    const UInt32 b = device->addClient({.processID = 2, .plays = true, .ioProc = player(0.5f)});
    const UInt32 recorder = device->addClient(
        {.processID = 3, .records = true, .ioProc = [&](const IOCycle& cycle) {
             seen.push_back({cycle.counter, cycle.hostTime, cycle.inputSampleTime, cycle.outputSampleTime,
                             std::vector<Float32>(cycle.input, cycle.input + 2 * cycle.frames)});
         }});
    // The clock stands still between the three starts, and the checks below expect cycle 0 to
    // serve all three clients.
    for (UInt32 client : {a, b, recorder})
        device->startIO(client);

    // Multiplied out before dividing, so each time is rounded once and no error builds up: with
    // 512 frames cycle 1 falls at 10,666,666 ns and cycle 3 at exactly 32,000,000 ns.
    auto hostOf = [&](std::uint64_t n) { return start + n * frames * 1'000'000'000ull / 48'000; };
    for (std::uint64_t n = 1; n <= 12; ++n) {
        // Stops one nanosecond short of cycle n, when only cycles 0 to n - 1 may have run; the
        // single step afterwards makes it due.
        platform::advanceClock(hostOf(n) - platform::hostTimeNanoseconds() - 1);
        EXPECT_EQ(seen.size(), n) << "cycle " << n << " ran early";
        platform::advanceClock(1);
    }
    ASSERT_EQ(seen.size(), 13u);
    for (std::uint64_t n = 0; n < seen.size(); ++n) {
        SCOPED_TRACE("cycle " + std::to_string(n));
        EXPECT_EQ(seen[n].counter, n);
        EXPECT_EQ(seen[n].hostTime, hostOf(n));
        // Converted to floating point before subtracting, so cycle 0 gives minus one buffer
        // instead of wrapping around.
        EXPECT_EQ(seen[n].input, static_cast<Float64>(n * frames) - frames);
        EXPECT_EQ(seen[n].output, static_cast<Float64>(n * frames) + frames);
        // Input is read before this cycle's mix is written: it shows the last one.
        const Float32 lastMix = 0.75f + 2.0f * static_cast<Float32>(n - 1);
        for (UInt32 k = 0; k < frames; ++k) {
            // The plug-in writes each frame's input time into the left channel: with 512 frames,
            // cycle 2 reads from 512 and its frame 5 holds 517.
            ASSERT_EQ(seen[n].samples[2 * k], static_cast<Float32>(seen[n].input + k));
            // No mix precedes cycle 0, so its right channel is not compared. In cycle 3 the
            // players' last values were 2.25 and 2.5, which makes 4.75.
            if (n > 0) {
                ASSERT_EQ(seen[n].samples[2 * k + 1], lastMix);
            }
        }
    }
    EXPECT_EQ(device->cyclesRun(), 13u);
    EXPECT_EQ(device->ioErrors(), 0u);

    device->stopIO(recorder);
    device->stopIO(a);
    // One player is still started, and that alone must keep the device running.
    EXPECT_TRUE(device->running());
    device->stopIO(b);
    EXPECT_FALSE(device->running());
    // A full second would be time for more than 90 further cycles even at the largest buffer size.
    platform::advanceClock(1'000'000'000);
    EXPECT_EQ(device->cyclesRun(), 13u) << "no cycle runs once every client stopped";
}

// A buffer of 441 frames lasts exactly 9,187,500 ns, while 512 and 64 frames do not come to whole
// nanoseconds, so both exact and rounded due times are covered.
INSTANTIATE_TEST_SUITE_P(BufferSizes, AudioServerCycles, ::testing::Values(512u, 441u, 64u));

TEST(AudioServerClients, RemovingAClientStopsItsIOAndUnknownClientsAreRefused) {
    platform::reset();
    platform::useVirtualClock();
    AudioServer server;
    server.loadPlugIn(TEST_PLUGIN_BUNDLE);
    Device* device = server.findDevice("ostrel.test.device");
    ASSERT_NE(device, nullptr);
    const UInt32 client = device->addClient({.processID = 1, .records = true});
    device->startIO(client);
    EXPECT_TRUE(device->running());
    // Removed without a stopIO before it: removal alone has to end the client's I/O, and as it was
    // the only client the device stops.
    device->removeClient(client);
    EXPECT_FALSE(device->running());
    // The number is no longer valid once removed, so both starting it and removing it a second
    // time must throw.
    EXPECT_THROW(device->startIO(client), AudioServerError);
    EXPECT_THROW(device->removeClient(client), AudioServerError);
    platform::reset();
}

} // namespace
