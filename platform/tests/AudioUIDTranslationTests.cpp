// Translating a device UID into a device: the system object of the audio
// hardware and the plug-in object of the libASPL stand-in answer
// kAudioHardwarePropertyTranslateUIDToDevice ('uidd') alike, with the UID as
// the qualifier and one AudioObjectID as the data.
#include <aspl/Plugin.hpp>

#include <CoreAudio/CoreAudio.h>
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace platform = ostrel::platform::testing;

// The microphone's UID in the world and in the plug-in's device alike.
constexpr char microphoneUIDText[] = "com.example.microphone";

// Both places are asked with this one address, so a difference in their answers comes from the
// object asked and not from the question.
constexpr AudioObjectPropertyAddress translateAddress{kAudioHardwarePropertyTranslateUIDToDevice,
                                                      kAudioObjectPropertyScopeGlobal,
                                                      kAudioObjectPropertyElementMain};
// Fills the answer cells before a call. It differs from kAudioObjectUnknown, which is 0, so a test
// can tell an answer of no device from a call that wrote nothing.
constexpr AudioObjectID untouched = 0xDEADBEEF;

// One object that answers 'uidd', as a client reaches it.
struct Place {
    std::string name;
    // On entry ioDataSize holds the room at data in bytes, and after a success it holds the bytes
    // written. Both places keep this convention, although the plug-in's own method has another
    // one.
    std::function<OSStatus(UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data)> get;
    std::function<OSStatus(UInt32* outDataSize)> size;
    // The ID expected from this place. The system object and the plug-in each number their own
    // objects, so the two places need not agree on it.
    AudioObjectID microphone = kAudioObjectUnknown;
};

// Returns an empty string when the query fails or gives no string, which matches no device looked
// for here.
std::string uidOf(AudioObjectID device) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    CFStringRef uid = nullptr;
    UInt32 size = sizeof uid;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &uid) != 0 || uid == nullptr)
        return {};
    char text[256] = {};
    CFStringGetCString(uid, text, sizeof text, kCFStringEncodingUTF8);
    // The caller owns the string that this property hands out. It is released only after its
    // characters are in text.
    CFRelease(uid);
    return text;
}

// The microphone as the device list shows it, found without 'uidd'.
AudioObjectID listedMicrophone() {
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    // Room for 16 IDs, which is 64 bytes. The call replaces size with the bytes it really wrote.
    std::vector<AudioObjectID> devices(16);
    UInt32 size = static_cast<UInt32>(devices.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, devices.data()) !=
        0)
        return kAudioObjectUnknown;
    // With two devices size comes back as 8, so two IDs stay. Without the cut the unused zero
    // entries would be asked for a UID as well.
    devices.resize(size / sizeof(AudioObjectID));
    for (AudioObjectID device : devices) {
        if (uidOf(device) == microphoneUIDText)
            return device;
    }
    // A failed list query gives the same value, and the contract test stops on it before it
    // compares answers.
    return kAudioObjectUnknown;
}

class AudioUIDTranslation : public ::testing::Test {
protected:
    void SetUp() override {
        platform::World world;
        world.microphone.uid = microphoneUIDText;
        // The world has to be set before places() runs, because listedMicrophone() looks the UID
        // up in the device list.
        platform::setWorld(world);
        aspl::DeviceParameters parameters;
        parameters.DeviceUID = microphoneUIDText;
        device = std::make_shared<aspl::Device>(context, parameters);
        // The plug-in translates only UIDs of devices it has been given, so the device is added
        // before any test asks for it.
        plugin->AddDevice(device);
    }
    // The world is shared by the whole process, and the next test must not find this microphone in
    // it.
    void TearDown() override { platform::reset(); }

    std::vector<Place> places() const {
        Place system{"system object", nullptr, nullptr, listedMicrophone()};
        system.get = [](UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* data) {
            return AudioObjectGetPropertyData(kAudioObjectSystemObject, &translateAddress, qualifierSize,
                                              qualifier, ioDataSize, data);
        };
        system.size = [](UInt32* outDataSize) {
            return AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &translateAddress, 0, nullptr,
                                                  outDataSize);
        };
        Place plugInObject{"libASPL plug-in object", nullptr, nullptr, device->GetID()};
        // The lambda holds its own shared_ptr and not the fixture's this pointer, so a Place keeps
        // the plug-in alive by itself.
        plugInObject.get = [plugin = plugin](UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize,
                                             void* data) {
            // The plug-in takes the room by value and reports the used bytes separately. This
            // folds both into the one in-out size of the system call, and leaves the size alone on
            // failure.
            UInt32 used = 0;
            const OSStatus status = plugin->GetPropertyData(0, translateAddress, qualifierSize, qualifier,
                                                            *ioDataSize, &used, data);
            if (status == 0)
                *ioDataSize = used;
            return status;
        };
        plugInObject.size = [plugin = plugin](UInt32* outDataSize) {
            return plugin->GetPropertyDataSize(0, translateAddress, 0, nullptr, outDataSize);
        };
        return {system, plugInObject};
    }

    std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
    std::shared_ptr<aspl::Plugin> plugin = std::make_shared<aspl::Plugin>(context);
    std::shared_ptr<aspl::Device> device;
};

TEST_F(AudioUIDTranslation, AnswersTheRealContractInEveryPlace) {
    CFStringRef microphoneUID = CFSTR("com.example.microphone");
    CFStringRef unknownUID = CFSTR("com.example.nothing");
    CFStringRef noString = nullptr;
    struct Case {
        const char* name;
        CFStringRef* qualifier; // none when null
        UInt32 qualifierSize;
        UInt32 dataSize;
        OSStatus status;
        enum { microphone, unknownObject, unchanged } answer;
    };
    // The sizes are in bytes: 8 for one CFStringRef and 4 for one AudioObjectID. In the last case
    // the qualifier has the right size but the string inside it is null, so another error is
    // expected than for a wrong size.
    const Case cases[] = {
        {"the UID as qualifier finds the device", &microphoneUID, 8, 4, 0, Case::microphone},
        {"room for more than one id still gets one", &microphoneUID, 8, 16, 0, Case::microphone},
        {"an unknown UID answers the unknown object without an error", &unknownUID, 8, 4, 0,
         Case::unknownObject},
        {"a data size below one id is refused", &microphoneUID, 8, 3, kAudioHardwareBadPropertySizeError,
         Case::unchanged},
        {"no qualifier is refused", nullptr, 0, 4, kAudioHardwareBadPropertySizeError, Case::unchanged},
        {"a qualifier of another size is refused", &microphoneUID, 4, 4, kAudioHardwareBadPropertySizeError,
         Case::unchanged},
        {"a null UID is refused", &noString, 8, 4, kAudioHardwareIllegalOperationError, Case::unchanged},
    };
    for (const Place& place : places()) {
        // If the microphone were the unknown object, the cases for a known and an unknown UID
        // would expect the same value and prove nothing.
        ASSERT_NE(place.microphone, kAudioObjectUnknown) << place.name;
        for (const auto& c : cases) {
            SCOPED_TRACE(place.name + ": " + c.name);
            // Four cells are 16 bytes, the largest data size among the cases, so no call is told
            // of more room than there is.
            AudioObjectID answer[4] = {untouched, untouched, untouched, untouched};
            UInt32 size = c.dataSize;
            EXPECT_EQ(place.get(c.qualifierSize, c.qualifier, &size, answer), c.status);
            const AudioObjectID expected = c.answer == Case::microphone      ? place.microphone
                                           : c.answer == Case::unknownObject ? kAudioObjectUnknown
                                                                             : untouched;
            EXPECT_EQ(answer[0], expected);
            // This holds for the case with room for four IDs too: one ID is written and size drops
            // from 16 to 4.
            EXPECT_EQ(answer[1], untouched);
            if (c.status == 0) {
                EXPECT_EQ(size, sizeof(AudioObjectID));
            }
        }
    }
}

TEST_F(AudioUIDTranslation, SizeQueryAnswersOneObjectID) {
    for (const Place& place : places()) {
        SCOPED_TRACE(place.name);
        // Starting from 0 shows that the 4 comes from the call. No qualifier is passed, as the
        // size does not depend on the UID.
        UInt32 size = 0;
        EXPECT_EQ(place.size(&size), 0);
        EXPECT_EQ(size, sizeof(AudioObjectID));
    }
}

// The translation record belongs to an older property; passed to 'uidd' as
// the data, with no qualifier, it never finds the microphone.
TEST_F(AudioUIDTranslation, OldTranslationRecordFormNeverFindsTheMicrophone) {
    for (const Place& place : places()) {
        SCOPED_TRACE(place.name);
        CFStringRef uid = CFSTR("com.example.microphone");
        AudioObjectID found = kAudioObjectUnknown;
        AudioValueTranslation translation{&uid, sizeof uid, &found, sizeof found};
        // The record is larger than one AudioObjectID, so the data size alone gives no ground to
        // refuse it.
        UInt32 size = sizeof translation;
        EXPECT_NE(place.get(0, nullptr, &size, &translation), 0);
        EXPECT_EQ(found, kAudioObjectUnknown);
    }
}

} // namespace
