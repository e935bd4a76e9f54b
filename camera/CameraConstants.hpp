// Constants of the camera extension that its device, streams and frame
// pipeline share. Identifiers and the program frame come from the values all
// deliverables agree on.
#pragma once

#include <Ostrel/Shared.hpp>

#include <CoreMedia/CMTime.h>

#include <cstdint>

namespace ostrel::camera {

inline constexpr char deviceName[] = "Ostrel Camera";
inline constexpr char deviceModel[] = "Ostrel Program Camera";
// The platform's transport type of virtual devices, 'virt'.
inline constexpr std::int64_t deviceTransportType = 0x76697274;
inline constexpr char providerManufacturer[] = "Ostrel";

inline constexpr char sourceStreamName[] = "Ostrel Camera";
inline constexpr char sinkStreamName[] = "Ostrel Program Input";
inline constexpr std::int64_t sinkBufferQueueSize = 3;
inline constexpr std::int64_t sinkBuffersRequiredForStartup = 1;

// Frame duration of the stream formats and of every frame sent: 1/30 s.
inline constexpr CMTime frameDuration{programVideoFormat.frameDurationValue,
                                      programVideoFormat.frameDurationTimescale, kCMTimeFlags_Valid, 0};

// The pipeline's timer: first deadline at once, then every 1/30 s, rounded
// down to whole nanoseconds, with 2 ms of leeway.
inline constexpr std::uint64_t timerInterval = 33'333'333;
inline constexpr std::uint64_t timerLeeway = 2'000'000;
// A sink frame is sent again while it is at most this old.
inline constexpr double freshnessLimitSeconds = 0.5;

// The signing team identifier is read at run time from this key of the
// extension's info dictionary.
inline constexpr char teamIdentifierKey[] = "OstrelTeamIdentifier";

} // namespace ostrel::camera
