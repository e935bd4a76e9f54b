/*
 * Lets status 0 pass and throws otherwise: -50 at "Open" gives "Open (-50)".
 */
#include "Check.hpp"

#include <stdexcept>
#include <string>

namespace ostrel::relay {

void check(OSStatus status, const char* step) {
    if (status == 0)
        return;
    throw std::runtime_error(std::string(step) + " (" + std::to_string(status) + ")");
}

} // namespace ostrel::relay
