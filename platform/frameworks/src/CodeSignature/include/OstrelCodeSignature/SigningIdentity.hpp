// The certificates of the machine's trust model. An anchor is a self-signed
// root certificate and its key: a machine trusts the anchors in its root's
// Trust folder. A team certificate is issued by an anchor to one team; its
// subject's organisational unit is the team identifier, and its key signs
// that team's code. Keys are EC P-256, written readable by their owner only.
#pragma once

#include <filesystem>
#include <string>

namespace ostrel::platform::signing {

struct KeyPairFiles {
    std::filesystem::path certificate; // PEM
    std::filesystem::path key;         // PEM, mode 0600
};

// A new self-signed anchor whose subject's common name is `name`, valid for
// ten years. Replaces files of the same names.
void makeAnchor(const KeyPairFiles& anchor, const std::string& name);

// A new code-signing certificate for `teamIdentifier` issued by `anchor`,
// valid for five years. Replaces files of the same names.
void makeTeamCertificate(const KeyPairFiles& anchor, const std::string& teamIdentifier,
                         const KeyPairFiles& team);

// True when both files exist, the key belongs to the certificate and, when
// `issuer` is given, the certificate is signed by the issuer's key: the test
// the build makes before it keeps the keys it already has.
bool keyPairIsUsable(const KeyPairFiles& pair, const std::filesystem::path& issuer = {});

// The organisational unit of a certificate's subject; empty when it has none.
std::string teamIdentifierOf(const std::filesystem::path& certificate);

} // namespace ostrel::platform::signing
