// Verifying a signed executable: the trailer's CMS signature over the code
// directory, the image's hash, the sealed bundle files, and whether the
// signer's chain ends at an anchor the machine trusts. As on the platform, a
// signature can be valid without being anchored: trust is what a
// requirement ("anchor apple generic") asks for, not what validity means.
#pragma once

#include <OstrelCodeSignature/CodeDirectory.hpp>
#include <Security/SecBase.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::signing {

struct VerificationOptions {
    // Folder of PEM anchor certificates the machine trusts; empty: none.
    std::filesystem::path trustFolder;
    // When set, the code is this bundle's main executable: its info file must
    // be sealed. Unset: sealed files are looked up in the bundle the code
    // lies in (<bundle>/Contents/MacOS/<file>).
    std::optional<std::filesystem::path> bundle;
};

struct CodeVerification {
    // errSecSuccess, or the platform's status for what is wrong.
    OSStatus status = errSecCSUnsigned;
    // Valid from the moment the signature itself verified.
    CodeDirectory directory;
    std::string teamIdentifier; // the signing certificate's subject OU
    // Subjects from the signing certificate up to its anchor (when anchored).
    std::vector<std::string> authorities;
    bool anchored = false; // the chain ends at a trusted anchor

    bool valid() const { return status == errSecSuccess; }
};

// `bytes` is the whole file; `location` is where it lies (for its bundle).
CodeVerification verifyCode(std::string_view bytes, const std::filesystem::path& location,
                            const VerificationOptions& options);
CodeVerification verifyCodeFile(const std::filesystem::path& file, const VerificationOptions& options);

// The platform's text for a code-signing status ("code object is not signed at all").
std::string describeCodeSigningStatus(OSStatus status);

} // namespace ostrel::platform::signing
