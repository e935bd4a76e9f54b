// The signing tool's commands. Each returns the process's exit code and
// writes its report to standard output and its errors to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::platform::signing {

struct MakeAnchorOptions {
    std::filesystem::path certificate;
    std::filesystem::path key;
    std::string name = "Ostrel Machine Anchor";
    bool ifMissing = false; // keep a usable pair that is already there
};

struct MakeTeamOptions {
    std::filesystem::path anchorCertificate;
    std::filesystem::path anchorKey;
    std::string teamIdentifier;
    std::filesystem::path certificate;
    std::filesystem::path key;
    bool ifMissing = false; // keep a usable pair issued by this anchor
};

struct SignOptions {
    std::string identifier;
    std::filesystem::path teamCertificate;
    std::filesystem::path teamKey;
    std::optional<std::filesystem::path> bundle;
    std::filesystem::path file;
};

struct VerifyOptions {
    std::optional<std::filesystem::path> anchors; // unset: the machine root's Trust folder, if any
    std::optional<std::filesystem::path> bundle;
    std::filesystem::path file;
};

int makeAnchorCommand(const MakeAnchorOptions& options);
int makeTeamCommand(const MakeTeamOptions& options);
int signCommand(const SignOptions& options);
int verifyCommand(const VerifyOptions& options);

} // namespace ostrel::platform::signing
