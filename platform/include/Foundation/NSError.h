// Foundation's error object as the C++ interfaces of the platform pass it:
// an operation that can fail takes `std::shared_ptr<NSError>* error` and
// stores an error there when it reports failure (a null pointer is allowed).
#pragma once

#include <memory>
#include <string>

class NSError {
public:
    NSError(std::string domain, long code, std::string localizedDescription = {});

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    // The given description, or the platform's generic text naming domain and code.
    const std::string& localizedDescription() const { return localizedDescription_; }

    // Stores a new error in `out` when `out` is not null.
    static void report(std::shared_ptr<NSError>* out, std::string domain, long code,
                       std::string description = {});

private:
    std::string domain_;
    long code_;
    std::string localizedDescription_;
};
