// Helpers of the code-signing tests: a temporary folder, signing keys made
// for a test, certificates no signing tool of ours would make, and
// byte-level edits of files.
#pragma once

#include <OstrelCodeSignature/CodeSigner.hpp>
#include <OstrelCodeSignature/SigningIdentity.hpp>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace signing_test {

namespace fs = std::filesystem;
using ostrel::platform::signing::KeyPairFiles;

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "ostrel-signing-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name only
        // after this call succeeds.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("Cannot make a temporary folder");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        // The overload taking an error code is used because a destructor must not throw; a folder
        // that cannot be removed is left behind silently.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would name the same folder, and the first of the two to go would delete it under the
    // other.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An anchor and one team certificate issued by it, in `folder`.
struct TestAuthority {
    KeyPairFiles anchor;
    KeyPairFiles team;
};

// With name "a" and team "T" the files are a.pem and a.key for the anchor, a-T.pem and a-T.key for
// the team. The anchor has to be made first, since the team certificate is issued from its files.
inline TestAuthority makeAuthority(const fs::path& folder, const std::string& name, const std::string& team) {
    TestAuthority authority{{folder / (name + ".pem"), folder / (name + ".key")},
                            {folder / (name + "-" + team + ".pem"), folder / (name + "-" + team + ".key")}};
    ostrel::platform::signing::makeAnchor(authority.anchor, name);
    ostrel::platform::signing::makeTeamCertificate(authority.anchor, team, authority.team);
    return authority;
}

// A leaf certificate issued by `anchor` as a team certificate is, except
// for what a test chooses: the subject's organisational unit taken byte for
// byte (a NUL included, which the signing tool never writes) and the
// extended key usage ("codeSigning", another OpenSSL name, or "" for none).
// So a test can hold what a trusted authority might issue to another team
// or for another purpose.
inline KeyPairFiles issueCertificate(const KeyPairFiles& anchor, const std::string& organisationalUnit,
                                     const std::string& extendedKeyUsage, const fs::path& folder,
                                     const std::string& name) {
    const auto fail = [](const std::string& step) { throw std::runtime_error("Cannot " + step); };
    // One reader serves both the certificate and the key, as the PEM functions take the same
    // arguments. The file is closed before the result is checked, so a parse failure does not leak
    // it; the object returned is owned by the caller.
    const auto readPem = [&](const fs::path& path, auto read) {
        FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr)
            fail("read " + path.string());
        auto* object = read(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        if (object == nullptr)
            fail("parse " + path.string());
        return object;
    };
    std::unique_ptr<X509, decltype(&X509_free)> issuer(readPem(anchor.certificate, PEM_read_X509), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> issuerKey(readPem(anchor.key, PEM_read_PrivateKey),
                                                                  EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    // Extensions need a version 3 certificate. Shifting the random 32-bit value right and adding
    // one keeps the serial number between 1 and 2^31, so it is never zero or negative.
    if (!key || !certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate.get()),
                               static_cast<std::int64_t>(std::random_device{}() >> 1) + 1) != 1)
        fail("make a certificate");
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    // The length is passed explicitly, so OpenSSL does not stop at a NUL: a value of "AB", NUL,
    // "C" is stored as four bytes. The -1 and 0 append each field as a separate part of the name.
    const auto addField = [&](const char* field, const std::string& value) {
        if (X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1)
            fail(std::string("set the subject's ") + field);
    };
    addField("CN", "Ostrel Developer: " + name);
    addField("OU", organisationalUnit);
    addField("O", "Ostrel");
    // The issuer name must equal the anchor's subject for a chain to be built. The certificate is
    // valid from now for 86,400 seconds, one day.
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get())) != 1 ||
        X509_set_pubkey(certificate.get(), key.get()) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60) == nullptr)
        fail("fill the certificate");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context supplies the issuer for the authority key identifier and the new certificate for
    // the subject's. The "hash" value is computed from the public key, so that key must already be
    // set.
    X509V3_set_ctx(&context, issuer.get(), certificate.get(), nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> extensions = {{NID_subject_key_identifier, "hash"},
                                                           {NID_authority_key_identifier, "keyid:always"},
                                                           {NID_basic_constraints, "critical,CA:FALSE"},
                                                           {NID_key_usage, "critical,digitalSignature"}};
    // An empty usage leaves the extension out altogether, which differs from a certificate
    // carrying one that names another purpose.
    if (!extendedKeyUsage.empty())
        extensions.emplace_back(NID_ext_key_usage, "critical," + extendedKeyUsage);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        // X509_add_ext stores a copy, so the extension is freed here in either case, null
        // included, and the failure is thrown only afterwards.
        const bool added = extension != nullptr && X509_add_ext(certificate.get(), extension, -1) == 1;
        X509_EXTENSION_free(extension);
        if (!added)
            fail("add the extension " + value);
    }
    // Signing comes last because the signature covers every field and extension; a change after it
    // would invalidate the certificate. The key used is the anchor's, not the new one.
    if (X509_sign(certificate.get(), issuerKey.get(), EVP_sha256()) == 0)
        fail("sign the certificate");
    // Nothing is written until the certificate is complete, so an earlier failure leaves no files
    // behind.
    fs::create_directories(folder);
    const KeyPairFiles issued{folder / (name + ".pem"), folder / (name + ".key")};
    const auto writePem = [&](const fs::path& path, auto write) {
        FILE* file = std::fopen(path.c_str(), "w");
        const bool written = file != nullptr && write(file) == 1;
        if (file != nullptr)
            std::fclose(file);
        if (!written)
            fail("write " + path.string());
    };
    writePem(issued.certificate, [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
    // No cipher or passphrase is given, so the key is stored unencrypted and can be read back
    // without a prompt.
    writePem(issued.key, [&](FILE* file) {
        return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return issued;
}

// Only the anchor's certificate is copied, neither its key nor the team's files. Trusting the same
// authority twice is harmless, but another anchor with the same file name replaces the first.
inline void trust(const fs::path& trustFolder, const TestAuthority& authority) {
    fs::create_directories(trustFolder);
    fs::copy_file(authority.anchor.certificate, trustFolder / authority.anchor.certificate.filename(),
                  fs::copy_options::overwrite_existing);
}

// Binary mode keeps every byte as it is. A file that cannot be opened gives an empty string, not
// an error.
inline std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return std::move(bytes).str();
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read or run straight after.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Copies an executable, its permissions with it.
inline fs::path copyExecutable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

// Flips the lowest bit of the byte at `offset` (negative: from the end).
inline void flipByte(const fs::path& path, long offset) {
    std::string bytes = readFile(path);
    // For a file of 100 bytes, -1 becomes index 99. An offset of -101 becomes a huge unsigned
    // index, which at() below rejects by throwing before anything is written back.
    const auto index =
        static_cast<std::size_t>(offset < 0 ? static_cast<long>(bytes.size()) + offset : offset);
    // Exclusive or changes exactly one bit, 0x41 to 0x40 for example, and the file keeps its
    // length. Flipping the same byte again restores it.
    bytes.at(index) = static_cast<char>(bytes.at(index) ^ 0x01);
    writeFile(path, bytes);
}

inline void sign(const fs::path& file, const std::string& identifier, const KeyPairFiles& team,
                 std::optional<fs::path> bundle = std::nullopt) {
    ostrel::platform::signing::signCode({file, identifier, team.certificate, team.key, std::move(bundle)});
}

// A bundle laid out as the platform installs one, with `program` as its main
// executable: <bundle>/Contents/{Info.plist, <name>.entitlements, MacOS/<name>}.
inline fs::path makeBundle(const fs::path& bundle, const fs::path& program, const std::string& team) {
    // The same name goes into the property list, the entitlements file and the executable's path,
    // so the three agree.
    const std::string name = program.filename().string();
    // Creates Contents as well, which writeFile relies on because it makes no folders.
    fs::create_directories(bundle / "Contents" / "MacOS");
    // `name` and `team` are inserted without XML escaping, so they must not contain characters
    // such as & or <.
    writeFile(bundle / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>CFBundleExecutable</key>\n\t<string>" +
                  name +
                  "</string>\n"
                  "\t<key>OstrelTeamIdentifier</key>\n\t<string>" +
                  team + "</string>\n</dict>\n</plist>\n");
    writeFile(bundle / "Contents" / (name + ".entitlements"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>com.apple.security.app-sandbox</key>\n\t<true/>\n</dict>\n</plist>\n");
    // Nothing is signed here. The path returned is the main executable inside the bundle, ready to
    // be passed to sign() along with the bundle.
    return copyExecutable(program, bundle / "Contents" / "MacOS" / name);
}

} // namespace signing_test
