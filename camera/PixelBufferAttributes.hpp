// The pixel buffer attributes of the camera's buffers: size, pixel format
// and IOSurface backing with the default surface properties.
#pragma once

#include <Ostrel/CFOwned.hpp>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

#include <cstddef>

namespace ostrel::camera {

CFOwned<CFDictionaryRef> makePixelBufferAttributes(std::size_t width, std::size_t height, OSType pixelFormat);

} // namespace ostrel::camera
