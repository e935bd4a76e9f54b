// Why a camera of the machine shows only black frames, or is not there at
// all, told from what the platform wrote in the machine's system log: the
// system-extension manager's launches and approvals, the service's record of
// published devices and started streams, and the camera-extension
// framework's record of refused clients and of a feeder gone quiet.
//
// The log is read from its first line to its last, as the state it
// describes changed; the reasons describe the state at the last line.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace ostrel::platform::control {

enum class BlackCameraReason {
    waitingForApproval,       // an extension waits for the user
    notActivated,             // no extension publishes the camera
    extensionNotRunning,      // activated, but its process is not there now
    extensionRestarted,       // a feeder lost the sink when the extension ended
    staleFrames,              // a feeder started, but no fresh frame for 0.5 s
    refusedBeforeCodeSigning, // refused on its signing identifier or the team setting
    refusedByCodeSigning,     // refused by the code-signing check
    heldByAnotherFeeder,      // refused while another client feeds the sink
    refusedAfterCodeSigning,  // refused although its signature passed, nobody else feeding
    noFeeder,                 // the device is there, nobody feeds its sink
};

// The name a reason has in `--json` output ("staleFrames", ...).
const char* reasonName(BlackCameraReason reason);

struct BlackCameraFinding {
    BlackCameraReason reason;
    std::string text; // one plain sentence, with pids and the time of the event
    int pid = 0;      // the process the finding is about (feeder, extension), or 0
};

struct BlackCameraDiagnosis {
    // Most relevant first; empty when, as far as the log tells, the camera
    // is there and fed with fresh frames.
    std::vector<BlackCameraFinding> findings;
    // One sentence on what the log tells when there is no finding.
    std::string fedBy;
};

// `device`: the camera's name as the service logs it ("Ostrel Camera").
BlackCameraDiagnosis diagnoseBlackCamera(std::istream& systemLog, const std::string& device);

} // namespace ostrel::platform::control
