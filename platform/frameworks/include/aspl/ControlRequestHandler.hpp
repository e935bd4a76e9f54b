// Hooks a device calls when its I/O starts or stops and when clients come and
// go. The base class does what a device needs by default: success, and a
// plain Client for each client added. Subclass to act on them.
#pragma once

#include <aspl/Client.hpp>

#include <MacTypes.h>

#include <memory>

namespace aspl {

// Called by the device with its I/O lock held from the audio server's
// non-real-time threads.
class ControlRequestHandler {
public:
    virtual ~ControlRequestHandler();

    // The device's I/O goes from stopped to running. A nonzero result makes
    // the start fail.
    virtual OSStatus OnStartIO();
    // The last client stopped I/O.
    virtual void OnStopIO();
    // A client opened the device. Returns the object the device keeps for
    // it (the base makes a plain Client); null refuses the client.
    virtual std::shared_ptr<Client> OnAddClient(const ClientInfo& clientInfo);
    // The client closed the device; the device has already let it go.
    virtual void OnRemoveClient(std::shared_ptr<Client> client);
};

} // namespace aspl
