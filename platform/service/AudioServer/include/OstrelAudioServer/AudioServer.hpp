// The simulated audio server: loads audio server plug-in bundles (one by one
// or every *.driver in a plug-in folder), initialises their drivers, and
// offers their devices to clients that play into or record from them. It is
// the audio server of the simulated machine; tests use it in-process.
#pragma once

#include <OstrelAudioServer/Device.hpp>
#include <OstrelAudioServer/MixLog.hpp>
#include <OstrelAudioServer/PlugIn.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace ostrel::platform::audioserver {

struct AudioServerOptions {
    // Frames per I/O cycle of every device.
    UInt32 bufferFrameSize = 512;
    // Where every device's mixes are recorded, if anywhere; outlives the server.
    MixLog* mixLog = nullptr;
};

// Thread-safe. Destroying the server stops every device's I/O and removes
// every client; the plug-ins stay loaded in the process.
class AudioServer {
public:
    explicit AudioServer(AudioServerOptions options = {});
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // Loads one bundle and publishes its devices. Throws AudioServerError.
    PlugIn& loadPlugIn(const std::filesystem::path& bundle);
    // Loads every *.driver bundle in `folder`, in name order. A bundle that
    // fails is logged to the system log and skipped; returns how many loaded.
    std::size_t loadPlugIns(const std::filesystem::path& folder);

    std::vector<Device*> devices();
    // The device with this UID, or null.
    Device* findDevice(std::string_view uid);

    // Performs the configuration changes the plug-ins asked for, each with
    // its device's I/O paused, and publishes devices that appeared.
    void performPendingConfigurationChanges();

private:
    void refreshDevicesLocked();

    const AudioServerOptions options_;
    std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<PlugIn>> plugIns_;
    // Declared after the plug-ins so they go first: a device stops its
    // clients through its plug-in's driver.
    std::vector<std::unique_ptr<Device>> devices_;
};

} // namespace ostrel::platform::audioserver
