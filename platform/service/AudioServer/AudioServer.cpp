/*
 * Loads audio plug-ins and keeps a Device for each device id they report. Loading a plug-in or
 * applying its configuration changes ends in refreshDevicesLocked(), which adds what is new.
 * mutex_ guards both lists. Nothing here removes a Device before the destructor, so the pointers
 * handed out stay valid as long as the server.
 */
#include <OstrelAudioServer/AudioServer.hpp>

#include <OstrelPlatform/StatusText.hpp>
#include <OstrelPlatform/SystemLog.hpp>

#include <algorithm>

namespace ostrel::platform::audioserver {

AudioServer::AudioServer(AudioServerOptions options) : options_(options) {
    if (options_.bufferFrameSize == 0)
        throw AudioServerError("the I/O buffer needs at least one frame");
}

AudioServer::~AudioServer() {
    std::lock_guard lock(mutex_);
    // Each Device was built with a reference to its plug-in, so the devices go first, whatever the
    // order of the members.
    devices_.clear();
}

PlugIn& AudioServer::loadPlugIn(const std::filesystem::path& bundle) {
    std::lock_guard lock(mutex_);
    // Read before the PlugIn is created, so a duplicate identifier is refused before a second
    // PlugIn exists.
    const BundleInfo info = readBundleInfo(bundle);
    for (const auto& loaded : plugIns_) {
        // One driver per process: a second load would initialise it twice.
        if (loaded->info().identifier == info.identifier)
            throw AudioServerError(bundle.string() + ": " + info.identifier + " is already loaded");
    }
    plugIns_.push_back(std::make_unique<PlugIn>(bundle));
    refreshDevicesLocked();
    return *plugIns_.back();
}

std::size_t AudioServer::loadPlugIns(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> bundles;
    std::error_code error;
    // With the error code, a folder that cannot be opened yields no entries instead of throwing;
    // the problem is logged and the result is 0.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".driver")
            bundles.push_back(entry.path());
    }
    if (error)
        writeSystemLog("AudioServer", "plug-in folder " + folder.string() + ": " + error.message());
    // Directory order is unspecified. Sorting makes the load order repeatable, and with it which
    // of two bundles sharing an identifier is loaded: A.driver wins over B.driver.
    std::sort(bundles.begin(), bundles.end());
    std::size_t loaded = 0;
    for (const auto& bundle : bundles) {
        // One plug-in that fails is logged and skipped, so the rest still load.
        try {
            loadPlugIn(bundle);
            ++loaded;
        } catch (const std::exception& failure) {
            writeSystemLog("AudioServer", std::string("skipped plug-in: ") + failure.what());
        }
    }
    return loaded;
}

// The caller must hold mutex_. An id that its plug-in no longer reports keeps its Device.
void AudioServer::refreshDevicesLocked() {
    for (const auto& plugIn : plugIns_) {
        for (AudioObjectID id : plugIn->deviceIDs()) {
            const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const auto& device) {
                // The plug-in is compared too, because two plug-ins may use the same object id.
                return &device->plugIn() == plugIn.get() && device->objectID() == id;
            });
            if (!known)
                devices_.push_back(
                    std::make_unique<Device>(*plugIn, id, options_.bufferFrameSize, options_.mixLog));
        }
    }
}

std::vector<Device*> AudioServer::devices() {
    std::lock_guard lock(mutex_);
    std::vector<Device*> result;
    for (const auto& device : devices_)
        result.push_back(device.get());
    return result;
}

Device* AudioServer::findDevice(std::string_view uid) {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
        if (device->uid() == uid)
            return device.get();
    }
    return nullptr;
}

void AudioServer::performPendingConfigurationChanges() {
    std::lock_guard lock(mutex_);
    for (const auto& plugIn : plugIns_) {
        for (const auto& change : plugIn->takeConfigurationChangeRequests()) {
            auto device = std::find_if(devices_.begin(), devices_.end(), [&](const auto& candidate) {
                return &candidate->plugIn() == plugIn.get() && candidate->objectID() == change.deviceID;
            });
            OSStatus status = kAudioHardwareBadDeviceError;
            // A change for an id without a Device goes straight to the driver, so the request is
            // still carried out.
            if (device != devices_.end()) {
                status = (*device)->performConfigurationChange(change.action, change.info);
            } else {
                status = (*plugIn->driver())
                             ->PerformDeviceConfigurationChange(plugIn->driver(), change.deviceID,
                                                                change.action, change.info);
            }
            if (status != kAudioHardwareNoError) {
                writeSystemLog("AudioServer", plugIn->info().identifier + ": configuration change " +
                                                  std::to_string(change.action) +
                                                  " failed: " + ostrel::platform::statusText(status));
            }
        }
    }
    // Runs after the changes, since they may have altered which devices a plug-in reports.
    refreshDevicesLocked();
}

} // namespace ostrel::platform::audioserver
