// A loaded plug-in as the audio server drives it: the driver initialised with
// the server's host interface, property access through the driver reference,
// and what the plug-in asked of the host (property change notices,
// configuration changes, storage).
#pragma once

#include <OstrelAudioServer/AudioServerError.hpp>
#include <OstrelAudioServer/PlugInBundle.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::platform::audioserver {

struct PropertyNotification {
    AudioObjectID objectID;
    AudioObjectPropertyAddress address;
};

struct ConfigurationChangeRequest {
    AudioObjectID deviceID;
    UInt64 action;
    void* info;
};

// Property access and host calls are thread-safe; the plug-in may call the
// host interface from any of its threads.
class PlugIn {
public:
    // Loads the bundle and initialises its driver. Throws AudioServerError.
    explicit PlugIn(const std::filesystem::path& bundle);
    ~PlugIn();
    PlugIn(const PlugIn&) = delete;
    PlugIn& operator=(const PlugIn&) = delete;

    const BundleInfo& info() const { return bundle_.info(); }
    AudioServerPlugInDriverRef driver() const { return bundle_.driver(); }

    // ---- Properties, through the driver ----------------------------------
    // `clientPID` is the process on whose behalf the server asks (0: itself).
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                     pid_t clientPID = 0) const;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool& settable) const;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32& size, UInt32 qualifierSize = 0,
                                 const void* qualifier = nullptr) const;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size,
                             void* data, UInt32 qualifierSize = 0, const void* qualifier = nullptr,
                             pid_t clientPID = 0) const;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                             const void* data, pid_t clientPID = 0);

    // Typed helpers; each throws AudioServerError with the failing status.
    template <class T> T get(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
        T value{};
        UInt32 size = sizeof value;
        check(getPropertyData(object, address, size, &value), "get property", address);
        if (size != sizeof value)
            throw AudioServerError("get property: unexpected size " + std::to_string(size));
        return value;
    }
    template <class T>
    std::vector<T> getArray(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
        UInt32 size = 0;
        check(getPropertyDataSize(object, address, size), "get property size", address);
        std::vector<T> values(size / sizeof(T));
        size = static_cast<UInt32>(values.size() * sizeof(T));
        check(getPropertyData(object, address, size, values.data()), "get property", address);
        values.resize(size / sizeof(T));
        return values;
    }
    // A CFString property as UTF-8; the string the driver returned is released.
    std::string getString(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    template <class T>
    void set(AudioObjectID object, const AudioObjectPropertyAddress& address, const T& value) {
        check(setPropertyData(object, address, sizeof value, &value), "set property", address);
    }

    // Devices the plug-in object lists now.
    std::vector<AudioObjectID> deviceIDs() const;

    // ---- What the plug-in asked of the host --------------------------------
    std::vector<PropertyNotification> takeNotifications();
    std::vector<ConfigurationChangeRequest> takeConfigurationChangeRequests();
    bool hasPendingConfigurationChanges() const;

private:
    struct HostReference {
        AudioServerPlugInHostInterface interface;
        PlugIn* plugIn;
    };
    static PlugIn& from(AudioServerPlugInHostRef host);
    static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses);
    static OSStatus copyFromStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                    CFPropertyListRef* outData);
    static OSStatus writeToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
    static OSStatus deleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key);
    static OSStatus requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                               UInt64 action, void* info);

    static void check(OSStatus status, const char* step, const AudioObjectPropertyAddress& address);

    PlugInBundle bundle_;
    HostReference host_;

    mutable std::mutex mutex_;
    std::vector<PropertyNotification> notifications_;
    std::vector<ConfigurationChangeRequest> changes_;
    // Values the plug-in stored, retained, by key text.
    std::map<std::string, CFPropertyListRef> storage_;
};

} // namespace ostrel::platform::audioserver
