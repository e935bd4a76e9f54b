// What each subcommand of OstrelPlatformControl does. Each writes its
// output to `out`, its errors to `err` (naming the machine's root), and
// returns the process's exit status.
#pragma once

#include <OstrelPlatformService/MachineRoot.hpp>

#include <cstdio>
#include <string>

namespace ostrel::platform::control {

struct Output {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

int showStatus(const service::MachineRoot& root, const Output& output);
int showLog(const service::MachineRoot& root, const Output& output);
int streamLog(const service::MachineRoot& root, const Output& output);
// With `asJson`, one line: the service's list of extensions (identifier,
// version, bundleVersion, team, state, enabled, active, pid, launches).
int listExtensions(const service::MachineRoot& root, bool asJson, const Output& output);
int approveExtension(const service::MachineRoot& root, const std::string& identifier, const Output& output);
int resetExtensions(const service::MachineRoot& root, const Output& output);
// Why the camera named `device` shows black or is missing, from the system
// log, most likely reason first; with `asJson`, one JSON line:
// {"device", "reasons": [{"reason", "text", "pid"}], "fedBy"}.
int explainBlackCamera(const service::MachineRoot& root, const std::string& device, bool asJson,
                       const Output& output);

} // namespace ostrel::platform::control
