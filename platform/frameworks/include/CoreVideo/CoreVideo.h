// The CoreVideo stand-in: pixel buffers and pools, IOSurface-backed buffers
// living in shared memory.
#pragma once

#include <CoreVideo/CVPixelBuffer.h>
