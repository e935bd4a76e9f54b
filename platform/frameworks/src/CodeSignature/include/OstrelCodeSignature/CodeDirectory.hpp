// The code directory: what a signature binds together. The signing
// identifier, the team, the SHA-256 of the executable's image and, for a
// bundle's main executable, the SHA-256 of each sealed file of the bundle.
// Its encoded bytes are what the team key signs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::signing {

struct SealedResource {
    std::string path;   // relative to the bundle folder ("Contents/Info.plist")
    std::string sha256; // lower-case hexadecimal
};

struct CodeDirectory {
    std::string identifier;
    std::string teamIdentifier;
    std::uint64_t codeLength = 0; // bytes of the image the hash covers
    std::string codeHash;         // SHA-256 of the image, lower-case hexadecimal
    std::vector<SealedResource> resources;

    // A compact JSON object with its members in a fixed order, so the same
    // directory always encodes to the same bytes.
    std::string encode() const;
    // Nothing when `bytes` is not a code directory of this version.
    static std::optional<CodeDirectory> decode(std::string_view bytes);
};

// The bundle file that holds a bundle's info dictionary, as sealed.
inline constexpr char infoPlistResource[] = "Contents/Info.plist";

std::string sha256Hex(std::string_view bytes);

} // namespace ostrel::platform::signing
