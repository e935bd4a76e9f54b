// The camera-extension framework stand-in: provider, device and stream
// objects, the source protocols an extension implements, their properties,
// stream formats, clients and scheduled outputs.
#pragma once

#include <CoreMediaIO/CMIOExtensionClient.h>
#include <CoreMediaIO/CMIOExtensionDevice.h>
#include <CoreMediaIO/CMIOExtensionProperties.h>
#include <CoreMediaIO/CMIOExtensionProvider.h>
#include <CoreMediaIO/CMIOExtensionStream.h>
