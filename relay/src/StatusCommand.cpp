#include "StatusCommand.hpp"

#include "DeviceLookup.hpp"

namespace ostrel::relay {

int statusCommand(const Reporter& writeReport) {
    // The camera lookup runs first: it is the one that allows screen-capture devices.
    const bool camera = cameraDevice() != 0;
    const bool microphone = microphoneDevice() != 0;
    writeReport(reportLine({{"camera", camera}, {"microphone", microphone}}));
    return 0;
}

} // namespace ostrel::relay
