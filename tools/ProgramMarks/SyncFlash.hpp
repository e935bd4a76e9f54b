// The picture's sync flash: once a second the example host's test pattern
// turns a full-width band of its lower part white, on the frame written with
// the tone's beep (SyncBeep.hpp), so that picture and sound can be lined up
// from what they show and sound like alone, as a person would by eye and ear.
// The band covers rows 480 to 639 of a 1280 x 720 picture (scaled with the
// height for another size).
#pragma once

#include "FrameView.hpp"

namespace ostrel::tools {

// True when the band is white across the whole width: the moving colour bars
// never are, whatever their position.
bool isSyncFlash(const FrameView& frame);

} // namespace ostrel::tools
