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
inline constexpr char microphoneDeviceUID[] = OSTREL_PRODUCT_IDENTIFIER_PREFIX ".audio";
inline constexpr char microphoneModelUID[] = OSTREL_PRODUCT_IDENTIFIER_PREFIX ".audio.v1";
inline constexpr char microphoneConfigurationApplication[] = OSTREL_PRODUCT_IDENTIFIER_PREFIX;

inline constexpr char cameraDeviceUID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E240";
inline constexpr char cameraSourceStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E241";
inline constexpr char cameraSinkStreamID[] = "0AD8C8C2-C85C-4DCF-AFA9-70415819E242";

// Program video: 1280 x 720 BGRA, top row first, rows without padding.
inline constexpr std::uint32_t videoWidth = 1280;
inline constexpr std::uint32_t videoHeight = 720;
inline constexpr std::uint32_t videoPixelFormat = 0x42475241; // 'BGRA'
inline constexpr std::size_t videoBytesPerPixel = 4;
inline constexpr std::size_t videoBytesPerRow = videoWidth * videoBytesPerPixel; // 5,120
inline constexpr std::size_t videoFrameBytes = videoBytesPerRow * videoHeight;   // 3,686,400
// Frame duration of every program frame: 1/30 s.
inline constexpr std::int64_t frameDurationValue = 1;
inline constexpr std::int32_t frameDurationTimescale = 30;

// Program audio: interleaved stereo 32-bit float at 48 kHz.
inline constexpr double audioSampleRate = 48000.0;
inline constexpr std::uint32_t audioChannels = 2;
inline constexpr std::uint32_t audioBitsPerChannel = 32;
inline constexpr std::size_t audioBytesPerFrame = audioChannels * sizeof(float); // 8
inline constexpr std::uint32_t audioFormatFlags = 9; // float | packed, interleaved

} // namespace ostrel
