// The stand-in's own shorthand for the framework errors it makes: an NSError
// whose user info holds only its description (none when it is empty).
#pragma once

#include <Foundation/NSError.hpp>

#include <memory>
#include <string>
#include <utility>

namespace ostrel::platform {

inline std::shared_ptr<NSError> describedError(std::string domain, long code, std::string description = {}) {
    NSPropertyListDictionary userInfo;
    if (!description.empty())
        userInfo[NSLocalizedDescriptionKey] = std::move(description);
    return NSError::errorWithDomain(std::move(domain), code, std::move(userInfo));
}

} // namespace ostrel::platform
