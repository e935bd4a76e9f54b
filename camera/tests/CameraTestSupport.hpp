// Helpers of the camera extension's tests: waiting for the camera's queue,
// program frames and code identities.
#pragma once

#include "CameraConstants.hpp"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <cstdint>

namespace ostrel::camera::testsupport {

inline constexpr std::int32_t bridgePid = 501;
inline constexpr std::int32_t secondBridgePid = 502;
inline constexpr char team[] = "OSTRELTEAM";

// Waits until the newest camera's frames queue has run everything queued on
// it, including the work that work queues there in turn.
inline void settle() {
    platform::testing::drainDispatchQueue(cameraFramesQueueLabel);
}

// The bridge's code identity as the platform would know it after signing.
inline platform::testing::CodeIdentity bridgeIdentity(std::int32_t pid, std::string teamIdentifier = team) {
    return {pid,
            true,
            relaySigningIdentifier,
            std::move(teamIdentifier),
            platform::testing::CodeAnchor::appleGeneric,
            true};
}

// A frame of the given size and format whose first and last 8 pixel bytes
// hold `marker`, and every other byte 0x40. The caller releases it.
CMSampleBufferRef makeFrame(std::uint64_t marker, std::size_t width = programVideoFormat.width,
                            std::size_t height = programVideoFormat.height,
                            OSType format = programVideoFormat.pixelFormat);

} // namespace ostrel::camera::testsupport
