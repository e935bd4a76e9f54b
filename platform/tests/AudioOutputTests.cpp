/*
 * Exercises the HAL output unit and the lookup of a device by UID against a simulated machine,
 * described by a World that tests swap to make a step fail. A test gets the microphone's object
 * from microphone(), hands it to a unit and checks the status that comes back. In the playing test
 * Ramp supplies the samples and keeps the count that the device's captured copy is compared with.
 * The world is state shared between tests, so the fixture resets it before and after.
 */
#include <AudioToolbox/AudioToolbox.h>
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace platform = ostrel::platform::testing;

namespace {

const AudioComponentDescription halOutput{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
// Two interleaved 32-bit channels make 8 bytes a frame, and at one frame a packet the packet is 8
// bytes too.
const AudioStreamBasicDescription programFormat{48000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};

// Looks up the UID of the current world's microphone. A failed call and an unknown UID both come
// back as 0, so a caller cannot tell them apart.
AudioObjectID microphone() {
    CFStringRef uid = CFStringCreateWithCString(nullptr, platform::currentWorld().microphone.uid.c_str(),
                                                kCFStringEncodingUTF8);
    AudioObjectID device = 0;
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = sizeof device;
    // The UID travels as the qualifier: the call gets the address of the CFStringRef and the size
    // of that reference, not of the text.
    const OSStatus status =
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof uid, &uid, &size, &device);
    CFRelease(uid);
    return status == 0 ? device : 0;
}

// Counts up from the position the unit asks for, so the device's copy shows
// every frame in order.
struct Ramp {
    std::atomic<std::uint64_t> next{0};
    static OSStatus render(void* context, AudioUnitRenderActionFlags*, const AudioTimeStamp* stamp, UInt32,
                           UInt32 frames, AudioBufferList* data) {
        auto* self = static_cast<Ramp*>(context);
        auto* samples = static_cast<float*>(data->mBuffers[0].mData);
        // A skipped or repeated buffer shows here as a sample time that differs from the count.
        // ASSERT_EQ would not compile in a function that returns a value.
        EXPECT_EQ(static_cast<std::uint64_t>(stamp->mSampleTime), self->next.load());
        for (UInt32 i = 0; i < frames; ++i) {
            // With next at 512, i = 3 writes 515 to samples[6] and -515 to samples[7], so swapped
            // channels show as a wrong sign. A float holds whole numbers exactly up to 16,777,216,
            // far beyond the frames played here.
            samples[2 * i] = static_cast<float>(self->next + i);
            samples[2 * i + 1] = -static_cast<float>(self->next + i);
        }
        self->next += frames;
        return noErr;
    }
};

class AudioOutput : public ::testing::Test {
protected:
    void SetUp() override { platform::reset(); }
    void TearDown() override { platform::reset(); }
};

TEST_F(AudioOutput, UIDTranslationFollowsTheWorld) {
    EXPECT_NE(microphone(), 0u);
    platform::World world;
    world.microphone.present = false;
    platform::setWorld(world);
    EXPECT_EQ(microphone(), 0u) << "an unknown UID translates to the unknown object";
    world = {};
    world.uidTranslationFails = true;
    platform::setWorld(world);
    EXPECT_EQ(microphone(), 0u);
}

TEST_F(AudioOutput, RunningUnitPlaysItsCallbackIntoTheDeviceInOrder) {
    const long before = platform::liveObjectCount();
    AudioComponent component = AudioComponentFindNext(nullptr, &halOutput);
    ASSERT_NE(component, nullptr);
    AudioUnit unit = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(component, &unit), 0);
    const UInt32 one = 1;
    const AudioObjectID device = microphone();
    Ramp ramp;
    const AURenderCallbackStruct callback{&Ramp::render, &ramp};
    ASSERT_EQ(
        AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &one, 4), 0);
    // The refusal must leave the unit usable, since the same unit is initialized again below once
    // it has a device, a format and a callback.
    EXPECT_EQ(AudioUnitInitialize(unit), kAudioUnitErr_FailedInitialization) << "no device yet";
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                   &device, 4),
              0);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &programFormat, 40),
              0);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                   &callback, 16),
              0);
    EXPECT_EQ(AudioOutputUnitStart(unit), kAudioUnitErr_Uninitialized);
    ASSERT_EQ(AudioUnitInitialize(unit), 0);
    ASSERT_EQ(AudioOutputUnitStart(unit), 0);
    EXPECT_TRUE(platform::microphoneActivity().outputUnitRunning);
    ASSERT_TRUE(platform::waitForMicrophoneFrames(4096));
    ASSERT_EQ(AudioOutputUnitStop(unit), 0);
    // Read after the stop, because the wait promises at least 4096 frames and more may have
    // played. For 4096 frames the device must hold 8192 floats.
    const std::uint64_t rendered = ramp.next;
    const auto samples = platform::microphoneSamples();
    ASSERT_EQ(samples.size(), rendered * 2) << "nothing renders after stop returned";
    for (std::size_t i = 0; i < rendered; ++i) {
        ASSERT_EQ(samples[2 * i], static_cast<float>(i));
        ASSERT_EQ(samples[2 * i + 1], -static_cast<float>(i));
    }
    EXPECT_FALSE(platform::microphoneActivity().outputUnitRunning);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    EXPECT_EQ(platform::liveObjectCount(), before);
}

TEST_F(AudioOutput, PropertiesAreValidatedAndFaultsInjectedPerProperty) {
    AudioUnit unit = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &halOutput), &unit), 0);
    const AudioObjectID unknown = 0x999;
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                   &unknown, 4),
              kAudioUnitErr_InvalidPropertyValue);
    // Differs from the accepted format in one flag, so the refusal can be traced to the layout.
    AudioStreamBasicDescription planar = programFormat;
    planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    EXPECT_EQ(
        AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &planar, 40),
        kAudioUnitErr_FormatNotSupported);
    // The format itself is valid but the size is 4 bytes short of the structure's 40, which must
    // give a parameter error and not a format error.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &programFormat, 36),
              kAudioUnitErr_InvalidParameter);

    // The key joins the function and the property, and the injected number must come back
    // unchanged. The device set next is a real one, so -66 cannot stem from its validation.
    platform::injectStatus("AudioUnitSetProperty:kAudioOutputUnitProperty_CurrentDevice", -66);
    const AudioObjectID device = microphone();
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                   &device, 4),
              -66);
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &programFormat, 40),
              0)
        << "other properties are unaffected";
    AudioComponentInstanceDispose(unit);

    platform::World world;
    world.microphone.selectable = false;
    platform::setWorld(world);
    ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &halOutput), &unit), 0);
    // Selecting the device is refused although its object was found earlier. Getting this error
    // and not -66 also shows that the injected status no longer applies.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                   &device, 4),
              kAudioUnitErr_InvalidPropertyValue);
    AudioComponentInstanceDispose(unit);

    world = {};
    world.halOutputComponent = false;
    platform::setWorld(world);
    EXPECT_EQ(AudioComponentFindNext(nullptr, &halOutput), nullptr);
}

} // namespace
