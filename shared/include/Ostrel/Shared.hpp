// Values that the bridge, the camera extension, the audio plug-in and the
// activation addon must agree on. Nothing here may change without all four
// being rebuilt and re-signed together.
#pragma once

#include <cstddef>
#include <cstdint>

// The reverse-DNS prefix of every identifier the product owns. A macro so the
// identifiers below are formed by literal concatenation and stay constant
// expressions; the build reads it from here when it writes bundle info files.
#define OSTREL_PRODUCT_IDENTIFIER_PREFIX "com.ostrel"

namespace ostrel {

inline constexpr char ProductIdentifierPrefix[] = OSTREL_PRODUCT_IDENTIFIER_PREFIX;

// Camera extension bundle identifier, also its code-signing identifier.
inline constexpr char cameraExtensionIdentifier[] = OSTREL_PRODUCT_IDENTIFIER_PREFIX ".camera";
inline constexpr char cameraFramesQueueLabel[] = OSTREL_PRODUCT_IDENTIFIER_PREFIX ".camera.frames";
inline constexpr char relaySigningIdentifier[] = OSTREL_PRODUCT_IDENTIFIER_PREFIX ".OstrelRelay";

inline constexpr char cameraDeviceUID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E240";
inline constexpr char cameraSourceStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E241";
inline constexpr char cameraSinkStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E242";

// The program's video: what the host sends, the bridge queues and the camera
// serves. Top row first; a frame without padding has bytesPerRow() per row,
// a pixel buffer may pad its rows beyond that.
struct VideoFormat {
    std::uint32_t width;
    std::uint32_t height;
    // The four-character code of the pixels, as CoreVideo names formats.
    std::uint32_t pixelFormat;
    std::uint32_t bytesPerPixel;
    // Every frame lasts frameDurationValue / frameDurationTimescale seconds.
    std::int64_t frameDurationValue;
    std::int32_t frameDurationTimescale;

    constexpr std::size_t bytesPerRow() const { return std::size_t{width} * bytesPerPixel; }
    constexpr std::size_t frameBytes() const { return bytesPerRow() * height; }
};

// The program's audio: interleaved 32-bit float, as the host sends it, the
// bridge plays it and the microphone records it.
struct AudioFormat {
    double sampleRate;
    std::uint32_t channels;
    std::uint32_t bitsPerChannel;
    // CoreAudio's linear-PCM flags of the samples.
    std::uint32_t formatFlags;

    constexpr std::size_t bytesPerFrame() const { return std::size_t{channels} * bitsPerChannel / 8; }
};

// What the audio plug-in publishes and the bridge and the recorder look for.
struct MicrophoneIdentity {
    const char* deviceUID;
    const char* modelUID;
    const char* name;
    // The bundle that configures the device.
    const char* configurationApplication;
    AudioFormat format;
};

// 1280 x 720 BGRA at 30 frames per second.
inline constexpr VideoFormat programVideoFormat{
    .width = 1280,
    .height = 720,
    .pixelFormat = 0x42475241, // 'BGRA'
    .bytesPerPixel = 4,
    .frameDurationValue = 1,
    .frameDurationTimescale = 30,
};

inline constexpr MicrophoneIdentity programMicrophone{
    .deviceUID = OSTREL_PRODUCT_IDENTIFIER_PREFIX ".audio",
    .modelUID = OSTREL_PRODUCT_IDENTIFIER_PREFIX ".audio.v1",
    .name = "Ostrel Microphone",
    .configurationApplication = OSTREL_PRODUCT_IDENTIFIER_PREFIX,
    // Stereo at 48 kHz; the flags are float | packed, interleaved.
    .format = {.sampleRate = 48000.0, .channels = 2, .bitsPerChannel = 32, .formatFlags = 9},
};

} // namespace ostrel
