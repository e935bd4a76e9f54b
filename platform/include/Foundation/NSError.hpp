// Foundation's error object as a C++ value class: a domain, a code and an
// optional localized description. Shared by the stand-in's Objective-C
// frameworks; held by std::shared_ptr like any object reference.
#pragma once

#include <memory>
#include <string>
#include <utility>

class NSError {
public:
    NSError(std::string domain, long code, std::string localizedDescription = {})
        : domain_(std::move(domain)), code_(code), description_(std::move(localizedDescription)) {}

    static std::shared_ptr<NSError> errorWithDomain(std::string domain, long code,
                                                    std::string localizedDescription = {}) {
        return std::make_shared<NSError>(std::move(domain), code, std::move(localizedDescription));
    }

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    // The description given, or Foundation's generic text for the domain and code.
    std::string localizedDescription() const {
        if (!description_.empty())
            return description_;
        return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) +
               ".)";
    }

private:
    std::string domain_;
    long code_;
    std::string description_;
};
