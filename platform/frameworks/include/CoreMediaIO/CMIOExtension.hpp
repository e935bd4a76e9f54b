// The Linux twin of the camera-extension framework, an Objective-C API on
// the Mac: C++ classes that keep its class, protocol and selector names, for
// the stand-in and the camera's Linux skin (the Mac skin uses the framework
// itself, declared for its type check in platform/frameworks/objc). Provider, device
// and stream objects, the source protocols an extension implements, their properties,
// stream formats, clients and scheduled outputs.
#pragma once

#include <CoreMediaIO/CMIOExtensionClient.hpp>
#include <CoreMediaIO/CMIOExtensionDevice.hpp>
#include <CoreMediaIO/CMIOExtensionProperties.hpp>
#include <CoreMediaIO/CMIOExtensionProvider.hpp>
#include <CoreMediaIO/CMIOExtensionStream.hpp>
