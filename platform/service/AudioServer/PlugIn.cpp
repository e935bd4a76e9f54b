/*
 * Carries calls between the server and one plug-in's driver in both directions. Outward, the
 * property calls go through the driver's function table and hand its OSStatus back, while
 * getString turns a failure into an AudioServerError. Inward, the driver calls the static host
 * functions, which find their PlugIn through the host reference given to Initialize. They keep
 * stored values, notifications and change requests under mutex_, and the take functions later hand
 * the two queues to the server.
 */
#include <OstrelAudioServer/PlugIn.hpp>

#include <OstrelPlatform/CFRuntime.hpp>
#include <OstrelPlatform/StatusText.hpp>
#include <OstrelPlatform/SystemLog.hpp>

#include <utility>

namespace ostrel::platform::audioserver {

namespace {

// Upper limit on queued notifications, so a driver that keeps notifying while nobody collects
// cannot grow the queue without end.
constexpr std::size_t keptNotifications = 10'000;

// Text that cannot be converted becomes an empty string, so storage calls with such keys all share
// the empty key.
std::string textOf(CFStringRef text) {
    return utf8Text(text).value_or(std::string());
}

} // namespace

// host_ pairs the callback table with this object and is filled before Initialize runs, so a
// driver may already call back into the host during that call. The driver is given the address
// inside host_, which ties the reference to this object's place in memory.
PlugIn::PlugIn(const std::filesystem::path& bundle)
    : bundle_(bundle), host_{{propertiesChanged, copyFromStorage, writeToStorage, deleteFromStorage,
                              requestConfigurationChange},
                             this} {
    const OSStatus status = (*driver())->Initialize(driver(), &host_.interface);
    if (status != kAudioHardwareNoError)
        throw AudioServerError(info().identifier + ": initialize", status);
}

// Drops the reference that writeToStorage took on each value; the map holds plain pointers and
// would not release them itself.
PlugIn::~PlugIn() {
    std::lock_guard lock(mutex_);
    for (auto& [key, value] : storage_)
        CFRelease(value);
}

// The driver only knows the address of the interface table. The cast back to HostReference works
// because the table is that struct's first member, so both have the same address; keep it first.
PlugIn& PlugIn::from(AudioServerPlugInHostRef host) {
    return *reinterpret_cast<const HostReference*>(host)->plugIn;
}

void PlugIn::check(OSStatus status, const char* step, const AudioObjectPropertyAddress& address) {
    if (status != kAudioHardwareNoError)
        throw AudioServerError(
            std::string(step) + " '" + ostrel::platform::fourCharacterText(address.mSelector) + "'", status);
}

// ---- Properties -------------------------------------------------------------

bool PlugIn::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         pid_t clientPID) const {
    return (*driver())->HasProperty(driver(), object, clientPID, &address) != 0;
}

// The process ID is passed as 0 because the question is not asked for a particular client.
// settable is written even when the call fails, and stays false unless the driver set the value.
OSStatus PlugIn::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    bool& settable) const {
    Boolean value = 0;
    const OSStatus status = (*driver())->IsPropertySettable(driver(), object, 0, &address, &value);
    settable = value != 0;
    return status;
}

OSStatus PlugIn::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32& size, UInt32 qualifierSize, const void* qualifier) const {
    return (*driver())->GetPropertyDataSize(driver(), object, 0, &address, qualifierSize, qualifier, &size);
}

// size is the buffer's capacity on entry and the bytes written on return. After a failure it keeps
// the capacity, so callers must look at the status before trusting it.
OSStatus PlugIn::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32& size, void* data, UInt32 qualifierSize, const void* qualifier,
                                 pid_t clientPID) const {
    UInt32 written = 0;
    const OSStatus status = (*driver())->GetPropertyData(driver(), object, clientPID, &address, qualifierSize,
                                                         qualifier, size, &written, data);
    if (status == kAudioHardwareNoError)
        size = written;
    return status;
}

OSStatus PlugIn::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                                 const void* data, pid_t clientPID) {
    return (*driver())->SetPropertyData(driver(), object, clientPID, &address, 0, nullptr, size, data);
}

std::string PlugIn::getString(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    CFStringRef text = nullptr;
    UInt32 size = sizeof text;
    check(getPropertyData(object, address, size, &text), "get property", address);
    // A driver can report success and still deliver nothing: a size of 0 or a null reference is
    // treated as a failure here rather than as an empty string.
    if (size != sizeof text || text == nullptr)
        throw AudioServerError("get property '" + ostrel::platform::fourCharacterText(address.mSelector) +
                               "': no string");
    std::string result = textOf(text);
    // The getter hands its caller a reference to the string, so it is released once the text has
    // been copied out.
    CFRelease(text);
    return result;
}

std::vector<AudioObjectID> PlugIn::deviceIDs() const {
    return getArray<AudioObjectID>(
        kAudioObjectPlugInObject,
        {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

// ---- Host interface -----------------------------------------------------------

OSStatus PlugIn::propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 count,
                                   const AudioObjectPropertyAddress* addresses) {
    // A null list is accepted only together with a count of 0, which then queues nothing.
    if (count > 0 && addresses == nullptr)
        return kAudioHardwareIllegalOperationError;
    PlugIn& self = from(host);
    std::lock_guard lock(self.mutex_);
    for (UInt32 i = 0; i < count; ++i) {
        // The oldest entry makes room for the new one. With 10,000 queued and two addresses
        // arriving, the two oldest are dropped and the queue ends at 10,000 again.
        if (self.notifications_.size() == keptNotifications)
            self.notifications_.erase(self.notifications_.begin());
        self.notifications_.push_back({objectID, addresses[i]});
    }
    return kAudioHardwareNoError;
}

// The caller receives its own reference and must release it, so the value survives a later
// overwrite or delete. An unknown key sets outData to null and also returns an error status.
OSStatus PlugIn::copyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData) {
    if (key == nullptr || outData == nullptr)
        return kAudioHardwareIllegalOperationError;
    PlugIn& self = from(host);
    std::lock_guard lock(self.mutex_);
    auto found = self.storage_.find(textOf(key));
    *outData = found != self.storage_.end() ? CFRetain(found->second) : nullptr;
    return found != self.storage_.end() ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
}

OSStatus PlugIn::writeToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
    if (key == nullptr || data == nullptr)
        return kAudioHardwareIllegalOperationError;
    PlugIn& self = from(host);
    std::lock_guard lock(self.mutex_);
    // A new key starts with a null slot, which is how a first write is told from a replacement
    // below.
    auto& slot = self.storage_[textOf(key)];
    // Retain comes before release: if the driver writes the object already stored under this key,
    // releasing first could destroy it.
    CFRetain(data);
    if (slot != nullptr)
        CFRelease(slot);
    slot = data;
    return kAudioHardwareNoError;
}

// Deleting a key that is not stored succeeds, unlike reading one.
OSStatus PlugIn::deleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
    if (key == nullptr)
        return kAudioHardwareIllegalOperationError;
    PlugIn& self = from(host);
    std::lock_guard lock(self.mutex_);
    auto found = self.storage_.find(textOf(key));
    if (found != self.storage_.end()) {
        CFRelease(found->second);
        self.storage_.erase(found);
    }
    return kAudioHardwareNoError;
}

OSStatus PlugIn::requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                            UInt64 action, void* info) {
    // The request is only queued. The change itself happens later, outside this callback, once the
    // server has taken the request and paused the device's I/O; info is kept as the bare pointer
    // until then.
    PlugIn& self = from(host);
    {
        // The inner scope ends the lock before the log line is written, so logging does not hold
        // up other host calls.
        std::lock_guard lock(self.mutex_);
        self.changes_.push_back({deviceID, action, info});
    }
    writeSystemLog("AudioServer", self.info().identifier + ": device " + std::to_string(deviceID) +
                                      " requests configuration change " + std::to_string(action));
    return kAudioHardwareNoError;
}

std::vector<PropertyNotification> PlugIn::takeNotifications() {
    std::lock_guard lock(mutex_);
    // The exchange leaves an empty queue behind under the same lock, so each notification is
    // handed out once and none arriving meanwhile is lost.
    return std::exchange(notifications_, {});
}

std::vector<ConfigurationChangeRequest> PlugIn::takeConfigurationChangeRequests() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
}

// A snapshot: a request may arrive right after the lock is released.
bool PlugIn::hasPendingConfigurationChanges() const {
    std::lock_guard lock(mutex_);
    return !changes_.empty();
}

} // namespace ostrel::platform::audioserver
