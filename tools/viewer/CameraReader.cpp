/*
 * Walks CoreMediaIO's object properties to turn a device name into a device and its first input
 * stream, then registers a callback on that stream's buffer queue. From then on queueAltered
 * drains the queue into the inbox on the platform's thread, and the main thread takes samples from
 * there. open and close bracket one session and can be repeated on the same reader. The device and
 * stream identifiers belong to the current session, and stillPresent compares them with a fresh
 * lookup.
 */
#include "CameraReader.hpp"

#include <Ostrel/CFOwned.hpp>

#include <CoreMedia/CMSync.h>
#include <OstrelPlatform/StatusText.hpp>

#include <algorithm>
#include <vector>

namespace ostrel::tools {
namespace {

CMIOObjectPropertyAddress address(CMIOObjectPropertySelector selector,
                                  CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal) {
    return CMIOObjectPropertyAddress{selector, scope, kCMIOObjectPropertyElementMain};
}

// Asks for the size first, then for the identifiers, and trims the result to the bytes really
// written, since the list can shrink between the two calls. A failed call and an empty property
// both give an empty list.
std::vector<CMIOObjectID> objectList(CMIOObjectID object, const CMIOObjectPropertyAddress& where) {
    UInt32 size = 0;
    if (CMIOObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != kCMIOHardwareNoError)
        return {};
    std::vector<CMIOObjectID> objects(size / sizeof(CMIOObjectID), kCMIOObjectUnknown);
    UInt32 used = 0;
    if (objects.empty() ||
        CMIOObjectGetPropertyData(object, &where, 0, nullptr,
                                  static_cast<UInt32>(objects.size() * sizeof(CMIOObjectID)), &used,
                                  objects.data()) != kCMIOHardwareNoError)
        return {};
    objects.resize(used / sizeof(CMIOObjectID));
    return objects;
}

std::string objectName(CMIOObjectID object) {
    const CMIOObjectPropertyAddress where = address(kCMIOObjectPropertyName);
    CFOwned<CFStringRef> name;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(object, &where, 0, nullptr, sizeof(CFStringRef), &used, name.out()) !=
            kCMIOHardwareNoError ||
        name.get() == nullptr)
        return {};
    // The length counts UTF-16 units, each needing at most three UTF-8 bytes, so four per unit
    // plus one for the terminator is enough: a 13-unit name gets 53 bytes.
    std::vector<char> text(static_cast<std::size_t>(CFStringGetLength(name.get())) * 4 + 1);
    if (!CFStringGetCString(name.get(), text.data(), static_cast<CFIndex>(text.size()),
                            kCFStringEncodingUTF8))
        return {};
    return text.data();
}

std::int64_t hostTimeNanoseconds() {
    const CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
    // The product needs 128 bits: at a nanosecond timescale a 64-bit one would overflow once the
    // clock passed about 9.2 s.
    return static_cast<std::int64_t>(static_cast<__int128>(now.value) * 1'000'000'000 / now.timescale);
}

std::string failure(const char* step, OSStatus status) {
    return std::string(step) + " failed: " + ostrel::platform::statusText(status);
}

} // namespace

CMIODeviceID findDeviceNamed(const std::string& name) {
    // Camera extensions are listed only while screen-capture devices are
    // allowed; a refusal just means the device is not found below.
    const CMIOObjectPropertyAddress allow = address(kCMIOHardwarePropertyAllowScreenCaptureDevices);
    const UInt32 yes = 1;
    CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &allow, 0, nullptr, sizeof(yes), &yes);

    // The first match in the platform's order wins when two devices share a name.
    for (CMIOObjectID device : objectList(kCMIOObjectSystemObject, address(kCMIOHardwarePropertyDevices)))
        if (objectName(device) == name)
            return device;
    return kCMIOObjectUnknown;
}

CMIOStreamID sourceStreamOf(CMIODeviceID device) {
    const auto streams =
        objectList(device, address(kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput));
    return streams.empty() ? kCMIOObjectUnknown : streams.front();
}

CameraReader::CameraReader(std::string deviceName) : deviceName(std::move(deviceName)) {}

CameraReader::~CameraReader() {
    close();
}

std::optional<std::string> CameraReader::open() {
    // Ends any earlier session first, so that its stream is stopped and its queue released before
    // the identifiers are overwritten.
    close();
    device = findDeviceNamed(deviceName);
    if (device == kCMIOObjectUnknown)
        return "No device named \"" + deviceName + "\"";
    stream = sourceStreamOf(device);
    if (stream == kCMIOObjectUnknown)
        return "\"" + deviceName + "\" has no source stream";
    CMSimpleQueueRef copied = nullptr;
    if (const OSStatus status = CMIOStreamCopyBufferQueue(stream, &CameraReader::queueAltered, this, &copied);
        status != kCMIOHardwareNoError || copied == nullptr)
        return failure("CMIOStreamCopyBufferQueue", status);
    // Attached before the stream starts, so that the first announcement already finds the queue in
    // the inbox.
    inbox.attach(copied);
    if (const OSStatus status = CMIODeviceStartStream(device, stream); status != kCMIOHardwareNoError) {
        // started is still false here, so this sends no stop and only drops the queue and the
        // identifiers.
        close();
        return failure("CMIODeviceStartStream", status);
    }
    started = true;
    return std::nullopt;
}

// Looks the name up afresh: a device that came back under another identifier counts as gone,
// because the session's stream belongs to the old one.
bool CameraReader::stillPresent() const {
    if (device == kCMIOObjectUnknown || findDeviceNamed(deviceName) != device)
        return false;
    const auto streams =
        objectList(device, address(kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput));
    return std::find(streams.begin(), streams.end(), stream) != streams.end();
}

void CameraReader::close() {
    // Stopped before the queue goes, so that the platform stops filling it;
    // a device that is gone refuses the stop, which changes nothing here.
    if (started)
        CMIODeviceStopStream(device, stream);
    // With the flag cleared, a repeated close sends no second stop; open and the destructor call
    // it whatever the state.
    started = false;
    inbox.detach();
    device = kCMIOObjectUnknown;
    stream = kCMIOObjectUnknown;
}

void CameraReader::queueAltered(CMIOStreamID, void*, void* refCon) {
    // The delivery time is taken here, on the platform's thread, so that the
    // main thread's own work never counts as latency.
    static_cast<CameraReader*>(refCon)->inbox.takeWaiting(hostTimeNanoseconds());
}

} // namespace ostrel::tools
