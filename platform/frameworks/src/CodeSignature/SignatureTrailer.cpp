/*
 * Splits a file into image, code directory and signature by reading a fixed-size footer at its
 * end, and builds the bytes that form such a trailer. Encoder and parser share the magic, the
 * version and the footer offsets, so a change to one must be matched in the other.
 */
#include <OstrelCodeSignature/SignatureTrailer.hpp>

#include <cstdint>
#include <cstring>

namespace ostrel::platform::signing {
namespace {

constexpr char magic[8] = {'O', 'S', 'T', 'R', 'L', 'S', 'I', 'G'};
constexpr std::uint32_t trailerVersion = 1;

// Walks from the highest byte down, so the bytes 2c 01 give 0x012c, which is 300. The unsigned
// cast keeps bytes above 0x7f from being sign-extended.
std::uint64_t readLittleEndian(const char* bytes, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

void appendLittleEndian(std::string& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

} // namespace

SignatureTrailer findSignatureTrailer(std::string_view file) {
    SignatureTrailer trailer;
    trailer.image = file;
    if (file.size() < signatureFooterSize)
        return trailer;
    const char* footer = file.data() + file.size() - signatureFooterSize;
    // Without the magic the file counts as unsigned, not damaged: the kind stays none and the
    // image stays the whole file.
    if (std::memcmp(footer, magic, sizeof magic) != 0)
        return trailer;
    // Checked before the lengths are read, as another version may lay out the rest differently.
    if (readLittleEndian(footer + 8, 4) != trailerVersion) {
        trailer.kind = SignatureTrailer::Kind::unsupported;
        return trailer;
    }
    const std::uint64_t directoryLength = readLittleEndian(footer + 16, 8);
    const std::uint64_t signatureLength = readLittleEndian(footer + 24, 8);
    const std::uint64_t available = file.size() - signatureFooterSize;
    // Compared one at a time so that hostile lengths cannot overflow the sum.
    if (directoryLength == 0 || signatureLength == 0 || directoryLength > available ||
        signatureLength > available - directoryLength) {
        trailer.kind = SignatureTrailer::Kind::malformed;
        return trailer;
    }
    // For a file of 1532 bytes with lengths 200 and 300, 1500 bytes precede the footer and the
    // image is the first 1000.
    const std::size_t imageLength = available - directoryLength - signatureLength;
    trailer.kind = SignatureTrailer::Kind::found;
    trailer.image = file.substr(0, imageLength);
    trailer.codeDirectory = file.substr(imageLength, directoryLength);
    trailer.signature = file.substr(imageLength + directoryLength, signatureLength);
    return trailer;
}

std::string encodeSignatureTrailer(std::string_view codeDirectory, std::string_view signature) {
    std::string trailer;
    trailer.reserve(codeDirectory.size() + signature.size() + signatureFooterSize);
    trailer.append(codeDirectory);
    trailer.append(signature);
    trailer.append(magic, sizeof magic);
    appendLittleEndian(trailer, trailerVersion, 4);
    // The reserved word, which places the two lengths at offsets 16 and 24.
    appendLittleEndian(trailer, 0, 4);
    appendLittleEndian(trailer, codeDirectory.size(), 8);
    appendLittleEndian(trailer, signature.size(), 8);
    return trailer;
}

} // namespace ostrel::platform::signing
