// The cameras of a machine: what camera extensions published to the
// machine's service (MachineDevices.cpp), and their streams across processes
// (MachineStreams.cpp). Every call asks the service, so a device is gone for
// every process as soon as its extension is.
#include "CameraHardware.hpp"
#include "MachineDevices.hpp"

namespace ostrel::platform {
namespace {

CameraPropertyValue machineDeviceProperty(const MachineDevice& device,
                                          const CMIOObjectPropertyAddress& address) {
    switch (address.mSelector) {
    case kCMIODevicePropertyDeviceUID:
        return CameraPropertyValue::ofText(device.uid);
    case kCMIOObjectPropertyName:
        return CameraPropertyValue::ofText(device.name);
    case kCMIOObjectPropertyManufacturer:
        return CameraPropertyValue::ofText(device.manufacturer);
    case kCMIODevicePropertyModelUID:
        if (device.model.empty())
            break;
        return CameraPropertyValue::ofText(device.model);
    case kCMIODevicePropertyTransportType:
        return CameraPropertyValue::ofScalar(device.transportType);
    case kCMIODevicePropertyStreams: {
        CameraPropertyValue value;
        value.status = kCMIOHardwareNoError;
        // Sources are the input scope, sinks the output scope, as in the
        // world's camera: input streams first.
        if (address.mScope != kCMIODevicePropertyScopeOutput)
            for (const auto& stream : device.streams)
                if (!stream.sink)
                    value.ids.push_back(stream.id);
        if (address.mScope != kCMIODevicePropertyScopeInput)
            for (const auto& stream : device.streams)
                if (stream.sink)
                    value.ids.push_back(stream.id);
        return value;
    }
    default:
        break;
    }
    return {};
}

CameraPropertyValue machineStreamProperty(const MachineStream& stream,
                                          const CMIOObjectPropertyAddress& address) {
    switch (address.mSelector) {
    case kCMIOStreamPropertyDirection:
        // 0 for a stream that takes buffers in (output), 1 for one that gives them (input).
        return CameraPropertyValue::ofScalar(stream.sink ? 0 : 1);
    case kCMIOObjectPropertyName:
        return CameraPropertyValue::ofText(stream.name);
    default:
        return {};
    }
}

class MachineCameras final : public CameraHardware {
public:
    OSStatus deviceIDs(std::vector<CMIOObjectID>& ids) override {
        ids.clear();
        std::vector<MachineDevice> devices;
        if (const OSStatus status = machineDevices(devices); status != kCMIOHardwareNoError)
            return status;
        for (const auto& device : devices)
            ids.push_back(device.id);
        return kCMIOHardwareNoError;
    }

    CameraPropertyValue objectProperty(CMIOObjectID object,
                                       const CMIOObjectPropertyAddress& address) override {
        std::vector<MachineDevice> devices;
        if (const OSStatus status = machineDevices(devices); status != kCMIOHardwareNoError)
            return CameraPropertyValue::failed(status);
        for (const auto& device : devices) {
            if (device.id == object)
                return machineDeviceProperty(device, address);
            for (const auto& stream : device.streams)
                if (stream.id == object)
                    return machineStreamProperty(stream, address);
        }
        return CameraPropertyValue::failed(kCMIOHardwareBadObjectError);
    }

    OSStatus copyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc queueAltered,
                             void* queueAlteredRefCon, CMSimpleQueueRef* queue) override {
        return machineCopyBufferQueue(stream, queueAltered, queueAlteredRefCon, queue);
    }

    OSStatus startStream(CMIODeviceID device, CMIOStreamID stream) override {
        return machineStartStream(device, stream);
    }

    OSStatus stopStream(CMIODeviceID device, CMIOStreamID stream) override {
        return machineStopStream(device, stream);
    }
};

} // namespace

CameraHardware& machineCameras() {
    static auto* instance = new MachineCameras; // static destructors may still make platform calls
    return *instance;
}

} // namespace ostrel::platform
