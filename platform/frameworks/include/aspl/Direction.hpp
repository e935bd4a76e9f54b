// Which way a stream carries audio, as the kit names it; the values are the
// ones published as kAudioStreamPropertyDirection.
#pragma once

#include <MacTypes.h>

namespace aspl {

enum class Direction : UInt32 {
    Output = 0,
    Input = 1,
};

} // namespace aspl
