// Helpers of the camera extension's tests: a probe of the pipeline state, a
// settle barrier on the camera's queue, program frames and code identities.
#pragma once

#include "CameraConstants.hpp"
#include "OstrelCamera.hpp"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <cstdint>

namespace ostrel::camera {

struct OstrelCameraProbe {
    struct State {
        bool timer = false;
        std::int64_t readers = 0;
        bool client = false;
        bool feeding = false;
        bool consuming = false;
        std::uint64_t generation = 0;
        const void* latest = nullptr;
        CMTime lastFrameAt{};
    };

    // Read on the camera's queue, so every task queued before is done.
    static State state(OstrelCamera& camera) {
        State state;
        dispatch_sync(camera.queue_, [&] {
            state = {camera.timer_ != nullptr, camera.readers_,    camera.client_ != nullptr,
                     camera.feeding_,          camera.consuming_,  camera.generation_,
                     camera.latest_,           camera.lastFrameAt_};
        });
        return state;
    }

    // Lets every chain of tasks that the camera's queue posts to itself
    // finish: each barrier runs after all work queued before it, so chains
    // shorter than the number of barriers complete. Work from other threads
    // (framework-thread completions) is not covered.
    // Waits for what is queued on the camera's queue now.
    static void barrier(OstrelCamera& camera) {
        dispatch_sync(camera.queue_, [] {});
    }

    static void settle(OstrelCamera& camera) {
        for (int barrier = 0; barrier < 16; ++barrier)
            dispatch_sync(camera.queue_, [] {});
    }
};

} // namespace ostrel::camera

namespace ostrel::camera::testsupport {

inline constexpr std::int32_t bridgePid = 501;
inline constexpr std::int32_t secondBridgePid = 502;
inline constexpr char team[] = "OSTRELTEAM";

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
CMSampleBufferRef makeFrame(std::uint64_t marker, std::size_t width = videoWidth,
                            std::size_t height = videoHeight, OSType format = videoPixelFormat);

} // namespace ostrel::camera::testsupport
