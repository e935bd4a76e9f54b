/*
 * Carries out the four commands of the signing tool by handing the parsed options to the
 * code-signature library and printing what it returns. Each command wraps its work in
 * reportingErrors, so a std::exception thrown at any step ends as one line on standard error and
 * exit code 1. The two making commands can first check whether the files already there will do,
 * and then leave them alone. The commands share no state: what one makes reaches the next only
 * through the certificate and key files named in the options.
 */
#include "CodeSignCommands.hpp"

#include <OstrelCodeSignature/CodeSigner.hpp>
#include <OstrelCodeSignature/CodeVerifier.hpp>
#include <OstrelCodeSignature/SigningIdentity.hpp>
#include <OstrelPlatform/StatusText.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrel::platform::signing {
namespace {

constexpr char tool[] = "OstrelCodeSign";

// Holds for exactly ten characters, each an ASCII capital or digit: "A1B2C3D4E5" passes,
// "a1B2C3D4E5" fails at its first letter. The ranges are compared directly, so the locale has no
// say.
bool isTeamIdentifier(const std::string& team) {
    if (team.size() != 10)
        return false;
    for (const char c : team)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Runs a command body, turning its exception into a message and exit code 1.
template <class Body> int reportingErrors(Body body) {
    try {
        return body();
    } catch (const std::exception& error) {
        std::cerr << tool << ": " << error.what() << "\n";
        return 1;
    }
}

// An empty path means that the process has no machine root. verifyCommand relies on that to tell a
// missing trust folder from an anchor that was not found.
fs::path defaultTrustFolder() {
    const auto root = ostrel::platform::machineRootFolder();
    return root ? *root / "Trust" : fs::path();
}

} // namespace

int makeAnchorCommand(const MakeAnchorOptions& options) {
    return reportingErrors([&] {
        const KeyPairFiles anchor{options.certificate, options.key};
        // A kept pair returns 0 without printing, so the "Made anchor" line appears only when
        // files were written.
        if (options.ifMissing && keyPairIsUsable(anchor))
            return 0;
        makeAnchor(anchor, options.name);
        std::cout << "Made anchor \"" << options.name << "\": " << options.certificate.string() << "\n";
        return 0;
    });
}

int makeTeamCommand(const MakeTeamOptions& options) {
    return reportingErrors([&] {
        // Checked before any file is read or written, so a malformed identifier leaves an existing
        // pair untouched.
        if (!isTeamIdentifier(options.teamIdentifier))
            throw std::runtime_error("A team identifier is ten upper-case letters or digits, not \"" +
                                     options.teamIdentifier + "\"");
        const KeyPairFiles team{options.certificate, options.key};
        // All three must hold to keep the pair: it is usable, it fits this anchor, and its
        // certificate names the requested team. A good pair of another team is therefore made
        // anew. The usability test comes first, so the identifier is read only from a certificate
        // that passed it.
        if (options.ifMissing && keyPairIsUsable(team, options.anchorCertificate) &&
            teamIdentifierOf(options.certificate) == options.teamIdentifier)
            return 0;
        makeTeamCertificate({options.anchorCertificate, options.anchorKey}, options.teamIdentifier, team);
        std::cout << "Made team certificate for " << options.teamIdentifier << ": "
                  << options.certificate.string() << "\n";
        return 0;
    });
}

int signCommand(const SignOptions& options) {
    return reportingErrors([&] {
        const CodeDirectory signedDirectory = signCode(
            {options.file, options.identifier, options.teamCertificate, options.teamKey, options.bundle});
        std::cout << options.file.string() << ": signed as " << signedDirectory.identifier << " (team "
                  << signedDirectory.teamIdentifier << ")\n";
        return 0;
    });
}

int verifyCommand(const VerifyOptions& options) {
    return reportingErrors([&] {
        const fs::path trust = options.anchors ? *options.anchors : defaultTrustFolder();
        const CodeVerification result = verifyCodeFile(options.file, {trust, options.bundle});
        std::cout << "Executable=" << fs::absolute(options.file).string() << "\n";
        // Without an identifier there are no signature details to list, and the report goes
        // straight on to the status.
        if (!result.directory.identifier.empty()) {
            std::cout << "Identifier=" << result.directory.identifier << "\n"
                      << "TeamIdentifier=" << result.teamIdentifier << "\n";
            for (const std::string& authority : result.authorities)
                std::cout << "Authority=" << authority << "\n";
            // The anchored result is asked first, so the missing folder is mentioned only as the
            // explanation of a failure.
            std::cout << "Anchor="
                      << (result.anchored ? "trusted"
                          : trust.empty() ? "not trusted (no trust folder)"
                                          : "not trusted")
                      << "\n";
            for (const SealedResource& resource : result.directory.resources)
                std::cout << "Sealed=" << resource.path << "\n";
        }
        // The status as the platform's verifier returns it, for looking it up.
        if (result.status != errSecSuccess)
            std::cout << "Status=" << ostrel::platform::statusText(result.status) << "\n";
        std::cout << options.file.string() << ": " << describeCodeSigningStatus(result.status) << "\n";
        return result.valid() ? 0 : 1;
    });
}

} // namespace ostrel::platform::signing
