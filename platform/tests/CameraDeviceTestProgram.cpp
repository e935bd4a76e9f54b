// A process of a simulated machine for the camera-device tests, in one of
// two roles:
//   publish <deviceID> <name> <commands>   an extension: publishes a device
//       with a source and a sink stream, prints "published", then obeys the
//       lines of the file (a FIFO) <commands> ("add <deviceID> <name>",
//       "remove <deviceID>", "stop"), printing "done" after each; ends at
//       the end of its commands.
//   probe   an application: prints one JSON line with what the hardware
//       interfaces answer (devices, their properties and refusals).
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMediaIO/CMIOExtension.hpp>
#include <CoreMediaIO/CMIOHardware.h>
#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/ExtensionTesting.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Stands behind each published device and answers with fixed values.
// ApplicationsSeeThePublishedDeviceAndItsStreams compares the same model and transport with what
// applications read, so a change here needs one there too.
class TestDevice : public CMIOExtensionDeviceSource {
public:
    CMIOExtensionPropertySet availableProperties() override {
        return {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType};
    }
    // Ignores which properties were asked for and returns both, so a reply can hold more than the
    // request named. The error pointer stays untouched because nothing here can be refused.
    std::shared_ptr<CMIOExtensionDeviceProperties>
    devicePropertiesForProperties(const CMIOExtensionPropertySet&, std::shared_ptr<NSError>*) override {
        auto properties = std::make_shared<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyDictionary{});
        properties->setModel("Test Model");
        properties->setTransportType(0x76697274); // 'virt'
        return properties;
    }
    // Accepts a change without storing it: the next read gives the same fixed values.
    bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>&,
                             std::shared_ptr<NSError>*) override {
        return true;
    }
};

// Keeps one device's objects alive together. A Core Media I/O device refers to its source only
// weakly, so this entry has to own the source for as long as the device should answer for its
// properties.
struct Published {
    std::shared_ptr<TestDevice> source = std::make_shared<TestDevice>();
    std::shared_ptr<CMIOExtensionDevice> device;
    std::vector<std::shared_ptr<CMIOExtensionStream>> streams;
};

Published makeDevice(const std::string& deviceID, const std::string& name) {
    Published made;
    made.device = std::make_shared<CMIOExtensionDevice>(name, NSUUID(deviceID), std::nullopt, made.source);
    // One stream per direction gives the device one input and one output stream, the counts the
    // tests check. Each stream gets a fresh ID and an empty source reference.
    for (auto direction : {CMIOExtensionStreamDirectionSource, CMIOExtensionStreamDirectionSink}) {
        auto stream = std::make_shared<CMIOExtensionStream>(
            direction == CMIOExtensionStreamDirectionSink ? "Sink" : "Source", NSUUID(), direction,
            CMIOExtensionStreamClockTypeHostTime, std::weak_ptr<CMIOExtensionStreamSource>());
        made.device->addStream(stream, nullptr);
        made.streams.push_back(stream);
    }
    return made;
}

int publish(const std::string& deviceID, const std::string& name, const std::string& commands) {
    auto provider =
        std::make_shared<CMIOExtensionProvider>(std::weak_ptr<CMIOExtensionProviderSource>(), nullptr);
    // Owns the devices and their sources until this function returns. Removing a device from the
    // provider leaves its entry here.
    std::map<std::string, Published> devices;
    devices[deviceID] = makeDevice(deviceID, name);
    // Added before the service starts, so the provider already has its first device when it is
    // published.
    provider->addDevice(devices[deviceID].device, nullptr);
    CMIOExtensionProvider::startServiceWithProvider(provider);
    std::printf("published\n");
    // Output to a pipe is buffered in blocks, so without the flush the test would wait for a line
    // that is still in this process.
    std::fflush(stdout);
    // Opening a FIFO for reading waits for a writer, which is why "published" is printed first.
    // The loop then ends once the last writer has closed its side.
    std::ifstream input(commands);
    for (std::string line; std::getline(input, line);) {
        std::istringstream words(line);
        std::string command, id, deviceName;
        // Splits at white space, so a name added by command must be one word, such as
        // "Third-Camera". For "stop" the ID and name stay empty.
        words >> command >> id >> deviceName;
        if (command == "add") {
            devices[id] = makeDevice(id, deviceName);
            provider->addDevice(devices[id].device, nullptr);
        } else if (command == "remove") {
            provider->removeDevice(devices[id].device, nullptr);
        } else if (command == "stop") {
            ostrel::platform::testing::stopService(provider);
        }
        // Exactly one reply per line read, whatever the command was, since the sender waits for it
        // before it goes on. It tells that the call has returned, not what the call answered.
        std::printf("done\n");
        std::fflush(stdout);
    }
    return 0;
}

CMIOObjectPropertyAddress address(CMIOObjectPropertySelector selector,
                                  CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal) {
    return {selector, scope, kCMIOObjectPropertyElementMain};
}

// Asks for the size first and then for the data, with the last status left in the caller's
// variable. The address is taken by value so that callers can pass a temporary although the
// interface wants a pointer.
std::vector<CMIOObjectID> idList(CMIOObjectID object, CMIOObjectPropertyAddress where, OSStatus& status) {
    UInt32 size = 0;
    status = CMIOObjectGetPropertyDataSize(object, &where, 0, nullptr, &size);
    if (status != kCMIOHardwareNoError)
        return {};
    std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID));
    UInt32 used = 0;
    status = CMIOObjectGetPropertyData(object, &where, 0, nullptr, size, &used, ids.data());
    // The list can shrink between the two calls, so the bytes really written decide its length:
    // room for 8 bytes is two IDs, but 4 bytes used leaves one.
    ids.resize(used / sizeof(CMIOObjectID));
    return ids;
}

// Gives a JSON string on success and the bare status number on failure, so the type tells the two
// apart. The size is a parameter so that a caller can claim a buffer too small for the reference
// and record the refusal.
json text(CMIOObjectID object, CMIOObjectPropertySelector selector, UInt32 size = sizeof(CFStringRef)) {
    const auto where = address(selector);
    CFStringRef value = nullptr;
    UInt32 used = 0;
    const OSStatus status = CMIOObjectGetPropertyData(object, &where, 0, nullptr, size, &used, &value);
    if (status != kCMIOHardwareNoError)
        return status;
    char buffer[256] = {};
    CFStringGetCString(value, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // The property hands over a reference that the caller owns, so it is released once the text
    // has been copied.
    CFRelease(value);
    return buffer;
}

json number(CMIOObjectID object, CMIOObjectPropertySelector selector, UInt32 size = sizeof(UInt32)) {
    const auto where = address(selector);
    UInt32 value = 0;
    UInt32 used = 0;
    const OSStatus status = CMIOObjectGetPropertyData(object, &where, 0, nullptr, size, &used, &value);
    // A plain number would look like a value here, so a failure is wrapped as an object:
    // {"status": n}.
    if (status != kCMIOHardwareNoError)
        return {{"status", status}};
    return value;
}

json probeDevice(CMIOObjectID id) {
    OSStatus status = 0;
    const auto uidAddress = address(kCMIODevicePropertyDeviceUID);
    // Some questions are meant to be refused: 4 bytes cannot hold a string reference on a 64-bit
    // system, and a direction belongs to a stream, not to a device. The refusals go into the
    // report like other answers, and the tests judge them.
    json device{
        {"id", id},
        {"uid", text(id, kCMIODevicePropertyDeviceUID)},
        {"uidInSmallBuffer", text(id, kCMIODevicePropertyDeviceUID, 4)},
        {"hasUID", bool(CMIOObjectHasProperty(id, &uidAddress))},
        {"name", text(id, kCMIOObjectPropertyName)},
        {"model", text(id, kCMIODevicePropertyModelUID)},
        {"transport", number(id, kCMIODevicePropertyTransportType)},
        {"direction", number(id, kCMIOStreamPropertyDirection)},
        {"input", idList(id, address(kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput), status)},
        {"output", idList(id, address(kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput), status)}};
    json streams = json::array();
    // The global scope lists the streams of both directions. Braced lists are evaluated from left
    // to right, so each stream is started before it is stopped.
    for (CMIOObjectID stream : idList(id, address(kCMIODevicePropertyStreams), status))
        streams.push_back({{"id", stream},
                           {"direction", number(stream, kCMIOStreamPropertyDirection)},
                           {"directionInSmallBuffer", number(stream, kCMIOStreamPropertyDirection, 2)},
                           {"name", text(stream, kCMIOObjectPropertyName)},
                           {"start", CMIODeviceStartStream(id, stream)},
                           {"stop", CMIODeviceStopStream(id, stream)},
                           {"copyQueue", [&] {
                                CMSimpleQueueRef queue = nullptr;
                                return CMIOStreamCopyBufferQueue(stream, nullptr, nullptr, &queue);
                            }()}});
    device["streams"] = streams;
    return device;
}

json probe() {
    json report;
    OSStatus status = 0;
    const auto ids = idList(kCMIOObjectSystemObject, address(kCMIOHardwarePropertyDevices), status);
    report["devicesStatus"] = status;
    report["devices"] = json::array();
    // A failed device list is empty, so the report then has "devices" as an empty array and only
    // "devicesStatus" tells the failure from a machine without devices.
    for (CMIOObjectID id : ids)
        report["devices"].push_back(probeDevice(id));
    UInt32 size = 0;
    const auto uidAddress = address(kCMIODevicePropertyDeviceUID);
    // IDs that the tests expect no object to have, to record how unknown objects and devices are
    // refused.
    report["unknownObject"] = CMIOObjectGetPropertyDataSize(0x7FFF, &uidAddress, 0, nullptr, &size);
    report["startUnknownDevice"] = CMIODeviceStartStream(0x7FFF, 0x7FFE);

    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    report["audioDevicesStatus"] =
        AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size);
    report["audioDevicesSize"] = size;
    CFStringRef uid = CFStringCreateWithCString(kCFAllocatorDefault, ostrel::programMicrophone.deviceUID,
                                                kCFStringEncodingUTF8);
    AudioObjectID microphone = 0;
    UInt32 microphoneSize = sizeof microphone;
    const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice,
                                               kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
    // The UID goes in as the qualifier, by the address of the reference, and the device ID comes
    // back as the data. The ID starts at 0, the unknown object, so a UID without a device leaves 0
    // in the report.
    report["translateStatus"] = AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof uid,
                                                           &uid, &microphoneSize, &microphone);
    report["microphone"] = microphone;
    CFRelease(uid);
    return report;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 4 && arguments[0] == "publish")
        return publish(arguments[1], arguments[2], arguments[3]);
    // Ends with 0 even when the interfaces refused every call, because refusals are part of the
    // report. Only wrong arguments give 2.
    if (arguments.size() == 1 && arguments[0] == "probe") {
        std::printf("%s\n", probe().dump().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: CameraDeviceTestProgram publish <deviceID> <name> <commands> | probe\n");
    return 2;
}
