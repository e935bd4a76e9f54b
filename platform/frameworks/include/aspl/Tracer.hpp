// Where the kit's messages go: by default the platform's system log, never
// standard output or standard error. Pass another one to the Context's
// constructor to capture or silence them.
#pragma once

#include <string_view>

namespace aspl {

class Tracer {
public:
    enum class Mode {
        Noop,   // drops every message
        Syslog, // writes to the system log
    };

    explicit Tracer(Mode mode = Mode::Syslog);
    virtual ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Any thread except a real-time one: formatting and the log allocate and lock.
    virtual void Message(std::string_view message);

private:
    const Mode mode_;
};

} // namespace aspl
