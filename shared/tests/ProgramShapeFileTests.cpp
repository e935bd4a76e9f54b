// The JavaScript host library reads the program's shape from a checked-in
// file, so that it works from a packed package without a build; this test
// keeps that file equal to the values of the shared header.
#include <Ostrel/Shared.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace ostrel {
namespace {

using nlohmann::json;

// Takes the bytes from the highest down, so the text reads as the code is written: 0x42475241
// gives 0x42, 0x47, 0x52, 0x41, which is "BGRA".
std::string fourCharacterText(std::uint32_t code) {
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16 & 0xFF),
            static_cast<char>(code >> 8 & 0xFF), static_cast<char>(code & 0xFF)};
}

// Builds the expected document straight from the header's constants, with row, frame and sample
// sizes computed by the header's own methods: 1280 * 4 = 5120 bytes per row, 5120 * 720 = 3686400
// per frame. A field added to the header's structs is compared only once it is listed here too.
json programShape() {
    const VideoFormat& video = programVideoFormat;
    const MicrophoneIdentity& microphone = programMicrophone;
    return {
        {"$comment", "Written from shared/include/Ostrel/Shared.hpp; ProgramShapeFileTests keeps it equal."},
        {"video",
         {{"width", video.width},
          {"height", video.height},
          {"pixelFormat", fourCharacterText(video.pixelFormat)},
          {"bytesPerPixel", video.bytesPerPixel},
          {"bytesPerRow", video.bytesPerRow()},
          {"frameBytes", video.frameBytes()},
          {"frameDurationValue", video.frameDurationValue},
          {"frameDurationTimescale", video.frameDurationTimescale}}},
        {"microphone",
         {{"deviceUID", microphone.deviceUID},
          {"modelUID", microphone.modelUID},
          {"name", microphone.name},
          {"configurationApplication", microphone.configurationApplication},
          {"sampleRate", microphone.format.sampleRate},
          {"channels", microphone.format.channels},
          {"bitsPerChannel", microphone.format.bitsPerChannel},
          {"formatFlags", microphone.format.formatFlags},
          {"bytesPerFrame", microphone.format.bytesPerFrame()}}},
    };
}

TEST(ProgramShapeFile, HoldsTheValuesOfTheSharedHeader) {
    std::ifstream file(OSTREL_PROGRAM_SHAPE_FILE);
    // Stops the test here, since parsing an unopened stream would only bury the real cause under a
    // mismatch.
    ASSERT_TRUE(file) << "cannot open " << OSTREL_PROGRAM_SHAPE_FILE;
    // With exceptions turned off, malformed JSON becomes a discarded value. That differs from the
    // expected object, so a broken file also fails below, with the text to write in the message.
    const json written = json::parse(file, nullptr, false);
    const json expected = programShape();
    // Compares parsed values, not text: key order and layout don't matter, and 48000 equals
    // 48000.0. The "$comment" entry counts as well.
    EXPECT_EQ(written, expected) << OSTREL_PROGRAM_SHAPE_FILE
                                 << " differs from the shared header; write it as:\n"
                                 << expected.dump(2) << "\n(then scripts/format)";
}

} // namespace
} // namespace ostrel
