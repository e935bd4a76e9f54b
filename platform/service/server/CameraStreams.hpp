// Streams of the machine's cameras: what a client process starts and stops
// through the hardware interface reaches the publishing extension as the
// framework's calls; what the extension consumes from a sink is taken out
// of its feeding client's queue; what it sends on a source reaches every
// client that started that source.
//
// Requests from clients: "cmio.stream.start" and "cmio.stream.stop"
// {device, stream} (object IDs), answered {"result": "ok" | "badDevice" |
// "badStream" | "refused" | "notRunning"}. Notices and requests from
// extensions: "cmio.consume" {client, stream} (answered with the sample
// and its surface, or {"empty": true}), "cmio.send" and
// "cmio.scheduledOutput" {stream, ...}. Calls the service makes to
// extensions: "cmio.client.connect", "cmio.stream.start",
// "cmio.stream.stop", "cmio.client.disconnect"; to feeding clients:
// "cmio.consume". Events to reading clients: "cmio.sample",
// "cmio.scheduledOutput". Anyone: "surface.release" {surfaces}.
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
