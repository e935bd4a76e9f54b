/*
 * Forwards messages to the system log in Syslog mode and drops them in any other mode.
 */
#include <aspl/Tracer.hpp>

#include <OstrelPlatform/SystemLog.hpp>

namespace aspl {

Tracer::Tracer(Mode mode) : mode_(mode) {}

Tracer::~Tracer() = default;

void Tracer::Message(std::string_view message) {
    if (mode_ == Mode::Syslog)
        ostrel::platform::writeSystemLog("libASPL", message);
}

} // namespace aspl
