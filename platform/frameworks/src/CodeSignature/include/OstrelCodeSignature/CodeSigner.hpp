// Signing an executable or shared object in place: its image (the file
// without any earlier signature) is hashed into a code directory, which the
// team key signs as a detached CMS SignedData carrying the team certificate;
// both travel in a trailer after the image.
#pragma once

#include <OstrelCodeSignature/CodeDirectory.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::platform::signing {

struct SigningRequest {
    std::filesystem::path file;
    std::string identifier;
    std::filesystem::path teamCertificate;
    std::filesystem::path teamKey;
    // The bundle whose main executable `file` is: its Contents/Info.plist and
    // every Contents/*.entitlements file are sealed with the code.
    std::optional<std::filesystem::path> bundle;
};

// Replaces the file (through a temporary file renamed over it, keeping its
// permissions, so a running copy is never rewritten under it) and returns the
// directory it signed. Throws std::runtime_error with a message naming what
// is wrong.
CodeDirectory signCode(const SigningRequest& request);

// The files of a bundle that a signature seals, relative to the bundle.
std::vector<std::string> bundleResourcesToSeal(const std::filesystem::path& bundle);

} // namespace ostrel::platform::signing
