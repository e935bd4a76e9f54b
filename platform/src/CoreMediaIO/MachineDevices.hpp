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

// True when the process belongs to a machine: then the hardware interface
// answers from its service only.
bool inMachine();

// The published devices; kCMIOHardwareNotRunningError when the service
// cannot be reached or gives no answer.
OSStatus machineDevices(std::vector<MachineDevice>& devices);

} // namespace ostrel::platform
