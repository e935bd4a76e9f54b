#include "Report.hpp"

#include <cstdio>

namespace ostrel::relay {

std::string reportLine(const ReportObject& object) {
    // Our own messages are ASCII; a byte that is not UTF-8 still must not
    // turn the report into an exception.
    std::string line = object.dump(-1, ' ', false, ReportObject::error_handler_t::replace);
    line += '\n';
    return line;
}

void report(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace ostrel::relay
