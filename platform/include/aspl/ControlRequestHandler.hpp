// Hooks a device calls when its I/O starts or stops and when clients come and
// go. The base class does what a device needs by default: nothing, and
// success. Subclass to act on them.
#pragma once

#include <MacTypes.h>

#include <memory>

namespace aspl {

class Client;

// Called by the device with its I/O lock held (start and stop) from the audio
// server's non-real-time threads.
class ControlRequestHandler {
public:
    virtual ~ControlRequestHandler();

    // The device's I/O goes from stopped to running. A nonzero result makes
    // the start fail.
    virtual OSStatus OnStartIO();
    // The last client stopped I/O.
    virtual void OnStopIO();
    // A client opened the device; a nonzero result refuses it.
    virtual OSStatus OnAddClient(const std::shared_ptr<Client>& client);
    virtual void OnRemoveClient(const std::shared_ptr<Client>& client);
};

} // namespace aspl
