// The Linux twin of Foundation's Objective-C NSError, for the stand-in's
// C++ twins of the Objective-C frameworks and the Linux skins over them: a
// domain, a code and a user-info dictionary, held by std::shared_ptr like any
// object reference. Keeps the class's selector names (initWithDomain:code:
// userInfo:, errorWithDomain:code:userInfo:, localizedDescription); on the
// Mac the skins use the Objective-C class itself.
#pragma once

#include <Foundation/NSPropertyList.hpp>

#include <any>
#include <memory>
#include <string>
#include <utility>

// The user-info key of the error's description, a string.
inline const std::string NSLocalizedDescriptionKey = "NSLocalizedDescription";

class NSError {
public:
    NSError(std::string domain, long code, NSPropertyListDictionary userInfo = {})
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    static std::shared_ptr<NSError> errorWithDomain(std::string domain, long code,
                                                    NSPropertyListDictionary userInfo = {}) {
        return std::make_shared<NSError>(std::move(domain), code, std::move(userInfo));
    }

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const NSPropertyListDictionary& userInfo() const { return userInfo_; }
    // The user info's description when it holds one, or Foundation's
    // generic text for the domain and code.
    std::string localizedDescription() const {
        if (const auto found = userInfo_.find(NSLocalizedDescriptionKey); found != userInfo_.end())
            if (const auto* text = std::any_cast<std::string>(&found->second);
                text != nullptr && !text->empty())
                return *text;
        return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) +
               ".)";
    }

private:
    std::string domain_;
    long code_;
    NSPropertyListDictionary userInfo_;
};
