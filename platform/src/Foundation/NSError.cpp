/*
 * Builds error objects and hands them to callers through an optional out pointer.
 */
#include <Foundation/NSError.h>

NSError::NSError(std::string domain, long code, std::string description)
    : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(description)) {
    // Uses domain_, as the parameter was moved from. Domain "D" with code 5 ends in "(D error
    // 5.)".
    if (localizedDescription_.empty())
        localizedDescription_ = "The operation couldn\u2019t be completed. (" + domain_ + " error " +
                                std::to_string(code_) + ".)";
}

void NSError::report(std::shared_ptr<NSError>* out, std::string domain, long code, std::string description) {
    if (out != nullptr)
        *out = std::make_shared<NSError>(std::move(domain), code, std::move(description));
}
