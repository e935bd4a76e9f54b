// What the simulated audio server throws when a plug-in cannot be loaded or a
// driver call fails: the step that failed and, for driver calls, the status.
#pragma once

#include <MacTypes.h>
#include <OstrelPlatform/StatusText.hpp>

#include <stdexcept>
#include <string>

namespace ostrel::platform::audioserver {

class AudioServerError : public std::runtime_error {
public:
    explicit AudioServerError(const std::string& message, OSStatus status = 0)
        : std::runtime_error(status == 0 ? message : message + ": " + statusText(status)), status_(status) {}
    OSStatus status() const { return status_; }

private:
    OSStatus status_;
};

} // namespace ostrel::platform::audioserver
