// The platform's in-process world with our devices in it: the camera, the
// microphone and the camera extension our programs look for, described by
// the shared values. The platform's own defaults are neutral devices that no
// program of ours would find, so a test of a program starts from this world
// (or, for a child process, from this document) and shapes it further.
#pragma once

#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ostrel::testing {

// The names our camera extension and audio plug-in give their devices.
inline constexpr char cameraDeviceName[] = "Ostrel Camera";
inline constexpr const char* microphoneDeviceName = programMicrophone.name;

inline platform::testing::World productWorld() {
    platform::testing::World world;
    world.camera.uid = cameraDeviceUID;
    world.camera.name = cameraDeviceName;
    world.camera.width = programVideoFormat.width;
    world.camera.height = programVideoFormat.height;
    world.camera.pixelFormat = programVideoFormat.pixelFormat;
    world.microphone.uid = programMicrophone.deviceUID;
    world.microphone.name = microphoneDeviceName;
    world.systemExtensions.bundledExtensions = std::vector<std::string>{cameraExtensionIdentifier};
    return world;
}

// productWorld() as a document for the OSTREL_PLATFORM_WORLD setting, with
// `shaping` (a document of the same format, faults too) laid over it.
inline nlohmann::json productWorldDocument(const nlohmann::json& shaping = nlohmann::json::object()) {
    nlohmann::json document = {
        {"camera",
         {{"uid", cameraDeviceUID},
          {"name", cameraDeviceName},
          {"width", programVideoFormat.width},
          {"height", programVideoFormat.height},
          {"pixelFormat", programVideoFormat.pixelFormat}}},
        {"microphone", {{"uid", programMicrophone.deviceUID}, {"name", microphoneDeviceName}}},
        {"systemExtensions", {{"bundledExtensions", {cameraExtensionIdentifier}}}},
    };
    document.merge_patch(shaping);
    return document;
}

inline std::string productWorldDocument(const std::string& shaping) {
    return productWorldDocument(nlohmann::json::parse(shaping)).dump();
}

} // namespace ostrel::testing
