// The camera-extension framework stand-in: provider, device and stream
// objects, the source protocols an extension implements, their properties,
// stream formats, clients and scheduled outputs.
#pragma once

#include <CoreMediaIO/CMIOExtensionClient.hpp>
#include <CoreMediaIO/CMIOExtensionDevice.hpp>
#include <CoreMediaIO/CMIOExtensionProperties.hpp>
#include <CoreMediaIO/CMIOExtensionProvider.hpp>
#include <CoreMediaIO/CMIOExtensionStream.hpp>
