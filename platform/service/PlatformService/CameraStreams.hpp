// Streams of the machine's cameras: what a client process starts and stops
// through the hardware interface reaches the publishing extension as the
// framework's calls; what the extension consumes from a sink is taken out
// of its feeding client's queue; what it sends on a source reaches every
// client that started that source.
//
// The messages are those of protocol::camera (CameraProtocol.hpp): starts
// and stops from clients, consumes and sends from extensions, the calls
// the service makes to extensions (a client's connection, start, stop and
// disconnection) and to feeding clients (a consume), and the samples and
// scheduled outputs it passes on; and protocol::surface's releases.
//
// A client's start is the extension's to authorise; the service gives the
// extension the client's pid from the kernel and its signing identifier
// from its verified code. When a client's connection ends the extension is
// told once, and stops what that client started before it hears of the
// disconnection.
//
// Threads: the service's loop thread only.
#pragma once

#include "CameraDevices.hpp"

#include <memory>

namespace ostrel::platform::service {

void registerCameraStreamMethods(PlatformService& service, std::shared_ptr<CameraDeviceRegistry> registry);

} // namespace ostrel::platform::service
