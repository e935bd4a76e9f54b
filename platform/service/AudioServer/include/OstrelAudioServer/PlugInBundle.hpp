// Loads an audio server plug-in bundle the way the audio server does: reads
// Contents/Info.plist, finds the factory that the bundle registers for the
// audio server plug-in type, loads Contents/MacOS/<executable>, calls the
// factory by name with the type's UUID and asks the result for the driver
// interface.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <filesystem>
#include <string>

namespace ostrel::platform::audioserver {

// The info a bundle declares about itself and its factory.
struct BundleInfo {
    std::string identifier;  // CFBundleIdentifier
    std::string executable;  // CFBundleExecutable
    std::string factoryUUID; // the factory registered for the plug-in type
    std::string factoryName; // the function that factory UUID maps to
};

// Throws AudioServerError with what is wrong and where.
BundleInfo readBundleInfo(const std::filesystem::path& bundle);

// Owns one reference to the driver. Like the real server it never unloads
// the binary: a plug-in lives as long as the process that loaded it.
class PlugInBundle {
public:
    // Throws AudioServerError when the bundle cannot be read or loaded, the
    // factory is missing or returns nothing, or the result is no driver.
    explicit PlugInBundle(const std::filesystem::path& bundle);
    ~PlugInBundle();
    PlugInBundle(const PlugInBundle&) = delete;
    PlugInBundle& operator=(const PlugInBundle&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const BundleInfo& info() const { return info_; }
    AudioServerPlugInDriverRef driver() const { return driver_; }

private:
    std::filesystem::path path_;
    BundleInfo info_;
    AudioServerPlugInDriverRef driver_ = nullptr;
};

} // namespace ostrel::platform::audioserver
