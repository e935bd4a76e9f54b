// Where a signature lives: a trailer after the executable's image, so that
// copying the file copies its signature and the program loader, which reads
// only what the image's headers point at, runs the file unchanged.
//
//   [image][code directory][CMS signature][footer]
//   footer (32 bytes, little-endian): "OSTRLSIG", version (u32), reserved
//   (u32, 0), code directory length (u64), signature length (u64)
//
// The code directory's hash covers every byte of the image, that is every
// byte before the trailer.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::platform::signing {

inline constexpr std::size_t signatureFooterSize = 32;

struct SignatureTrailer {
    enum class Kind {
        none,        // no trailer: the file is not signed
        malformed,   // the footer's magic is there but its lengths do not fit the file
        unsupported, // a trailer of another version
        found,
    };
    Kind kind = Kind::none;
    std::string_view image; // the whole file when there is no trailer
    std::string_view codeDirectory;
    std::string_view signature;
};

// Views into `file`, which must outlive the result.
SignatureTrailer findSignatureTrailer(std::string_view file);

// The bytes to append to an image to sign it.
std::string encodeSignatureTrailer(std::string_view codeDirectory, std::string_view signature);

} // namespace ostrel::platform::signing
