// One client of a device as the audio server announced it: an application (a
// process) that has opened the device.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <string>

namespace aspl {

// What the audio server tells about a client when it adds it to a device.
struct ClientInfo {
    UInt32 ClientID = 0;
    pid_t ProcessID = 0;
    // False unless the server said so: the host's client info carries it.
    bool IsNativeEndian = false;
    // Empty when the server passed none.
    std::string BundleID;
};

// Immutable after construction; any thread. A control handler may return a
// subclass from OnAddClient to keep its own state per client.
class Client {
public:
    explicit Client(const ClientInfo& info);
    virtual ~Client();

    UInt32 GetClientID() const { return clientID_; }
    pid_t GetProcessID() const { return processID_; }
    bool GetIsNativeEndian() const { return isNativeEndian_; }
    const std::string& GetBundleID() const { return bundleID_; }

private:
    const UInt32 clientID_;
    const pid_t processID_;
    const bool isNativeEndian_;
    const std::string bundleID_;
};

} // namespace aspl
