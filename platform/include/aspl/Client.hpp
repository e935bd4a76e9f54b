// One client of a device as the audio server announced it: an application (a
// process) that has opened the device.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <string>

namespace aspl {

// Immutable after construction; any thread.
class Client {
public:
    explicit Client(const AudioServerPlugInClientInfo& info);

    UInt32 GetClientID() const { return clientID_; }
    pid_t GetProcessID() const { return processID_; }
    bool GetIsNativeEndian() const { return isNativeEndian_; }
    // Empty when the server passed none.
    const std::string& GetBundleID() const { return bundleID_; }

private:
    const UInt32 clientID_;
    const pid_t processID_;
    const bool isNativeEndian_;
    const std::string bundleID_;
};

} // namespace aspl
