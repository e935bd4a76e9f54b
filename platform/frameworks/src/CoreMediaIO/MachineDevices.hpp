// The camera devices of a machine (OSTREL_PLATFORM_ROOT set), as its
// platform service lists what camera extensions published: the hardware
// interface's view of them, with the object IDs the service gave them.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::platform {

struct MachineStream {
    CMIOObjectID id = 0;
    std::string streamID;
    std::string name;
    // A sink takes buffers from clients (output scope); a source gives them
    // (input scope).
    bool sink = false;
    // The queue size a sink's extension advertises; 0 when it says none.
    std::uint32_t sinkQueueSize = 0;
};

struct MachineDevice {
    CMIOObjectID id = 0;
    std::string uid;
    std::string name;
    std::string model;
    std::string manufacturer;
    std::uint32_t transportType = 0;
    std::vector<MachineStream> streams;
};

// The published devices; kCMIOHardwareNotRunningError when the service
// cannot be reached or gives no answer.
OSStatus machineDevices(std::vector<MachineDevice>& devices);

// Streams across processes (MachineStreams.cpp): the client's buffer queue
// of a stream, and its start and stop through the machine's service.
OSStatus machineCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                void* queueAlteredRefCon, CMSimpleQueueRef* queue);
OSStatus machineStartStream(CMIODeviceID deviceID, CMIOStreamID streamID);
OSStatus machineStopStream(CMIODeviceID deviceID, CMIOStreamID streamID);

} // namespace ostrel::platform
