/*
 * Turns a code directory, the description of signed code that the signature covers, into JSON
 * bytes and back. The signer fills in the hashes with sha256Hex, encodes the directory and signs
 * the resulting bytes; the verifier checks the signature over those bytes before decoding them.
 * Decoding reports bad input as an empty result, not as an exception.
 */
#include <OstrelCodeSignature/CodeDirectory.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace ostrel::platform::signing {
namespace {

constexpr int codeDirectoryVersion = 1;
constexpr char hashType[] = "sha256";

bool isHexDigest(const std::string& text) {
    // A SHA-256 digest is 32 bytes, so 64 digits. Uppercase is refused because sha256Hex writes
    // lowercase and digests are compared as plain strings.
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x4b becomes "4" and then "b".
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0xf]);
    }
    return text;
}

std::string CodeDirectory::encode() const {
    // Starting from an explicit array makes an empty resource list encode as [] and not as null.
    // The ordered type keeps the fields in the sequence written here.
    nlohmann::ordered_json sealed = nlohmann::ordered_json::array();
    for (const auto& resource : resources)
        sealed.push_back({{"path", resource.path}, {"sha256", resource.sha256}});
    const nlohmann::ordered_json directory = {
        {"version", codeDirectoryVersion},
        {"identifier", identifier},
        {"teamIdentifier", teamIdentifier},
        {"hashType", hashType},
        {"codeLength", codeLength},
        {"codeHash", codeHash},
        {"resources", sealed},
    };
    return directory.dump();
}

std::optional<CodeDirectory> CodeDirectory::decode(std::string_view bytes) {
    // With exceptions turned off, malformed text yields a discarded value, which the next test
    // catches.
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    try {
        // Checked before the other fields, so a directory with another version or hash type is
        // refused without reading them.
        if (json.at("version").get<int>() != codeDirectoryVersion || json.at("hashType") != hashType)
            return std::nullopt;
        CodeDirectory directory;
        directory.identifier = json.at("identifier").get<std::string>();
        directory.teamIdentifier = json.at("teamIdentifier").get<std::string>();
        directory.codeLength = json.at("codeLength").get<std::uint64_t>();
        directory.codeHash = json.at("codeHash").get<std::string>();
        if (!isHexDigest(directory.codeHash))
            return std::nullopt;
        for (const auto& resource : json.at("resources")) {
            SealedResource sealed{resource.at("path").get<std::string>(),
                                  resource.at("sha256").get<std::string>()};
            // One bad entry rejects the whole directory; dropping it instead would leave a
            // resource unchecked.
            if (sealed.path.empty() || !isHexDigest(sealed.sha256))
                return std::nullopt;
            directory.resources.push_back(std::move(sealed));
        }
        return directory;
    } catch (const nlohmann::json::exception&) {
        // Reached when a field is missing or has the wrong type, since at() and get() throw for
        // these.
        return std::nullopt;
    }
}

} // namespace ostrel::platform::signing
