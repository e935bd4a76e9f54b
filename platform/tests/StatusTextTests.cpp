// How a status reads in the machine's messages: four characters when they
// are printable, always the number, and every name the stand-in declares.
#include <OstrelPlatform/StatusText.hpp>

#include <CoreAudio/CoreAudio.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <Security/Security.h>

#include <gtest/gtest.h>

namespace {

TEST(StatusTextTest, ReadsAsAMacDeveloperLooksItUp) {
    const struct {
        const char* name;
        OSStatus status;
        const char* text;
    } cases[] = {
        {"shared four-character code", kCMIOHardwareBadStreamError,
         "'!str' (561214578, kCMIOHardwareBadStreamError or kAudioHardwareBadStreamError)"},
        {"four characters of one framework", kCMIOHardwareNotStoppedError,
         "'run ' (1920298528, kCMIOHardwareNotStoppedError)"},
        {"negative with two names", -50, "-50 (kAudio_ParamError or paramErr)"},
        {"negative with one name", errSecCSReqFailed, "-67050 (errSecCSReqFailed)"},
        {"printable but unknown", 0x61626364, "'abcd' (1633837924)"},
        {"neither printable nor known", 12345, "12345"},
        {"success", 0, "0"},
        {"high byte not printable", static_cast<OSStatus>(0x80616263), "-2141101469"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(ostrel::platform::statusText(test.status), test.text) << test.name;
}

} // namespace
