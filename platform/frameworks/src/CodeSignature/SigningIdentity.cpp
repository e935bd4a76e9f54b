/*
 * Creates the key pairs of a two-level certificate scheme and checks pairs already on disk. Both
 * makers follow one path: prepare the folders, generate a key, build a subject name, have one
 * shared function fill and sign the certificate, then write the key and the certificate. An anchor
 * signs itself with its own key, while a team certificate is signed with an anchor's key read from
 * disk. Failures surface as exceptions, except in the usability check, which turns runtime errors
 * into false.
 */
#include <OstrelCodeSignature/SigningIdentity.hpp>

#include "OpenSSL.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrel::platform::signing {
namespace {

constexpr long day = 24 * 60 * 60;

PrivateKey newKey() {
    PrivateKey key(EVP_EC_gen("P-256"));
    if (!key)
        throwOpenSSLError("Cannot make a key");
    return key;
}

void setRandomSerial(X509* certificate) {
    std::unique_ptr<BIGNUM, OpenSSLRelease<BN_free>> serial(BN_new());
    // 127 random bits: unique in practice and a positive DER integer.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr)
        throwOpenSSLError("Cannot make a certificate serial number");
}

void addNameField(X509_NAME* name, const char* field, const std::string& value) {
    // The first -1 takes the length up to the terminating null, the second appends the entry at
    // the end, and 0 puts it in a name component of its own.
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1)
        throwOpenSSLError(std::string("Cannot set the certificate's ") + field);
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (extension == nullptr)
        throwOpenSSLError(std::string("Cannot make the certificate extension ") + value);
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1)
        throwOpenSSLError(std::string("Cannot add the certificate extension ") + value);
}

// Borrowed pointers only: the caller's owners must outlive the call to issue. The makers fill this
// by position, so the order of the members matters.
struct CertificateRequest {
    X509_NAME* subject = nullptr;
    EVP_PKEY* subjectKey = nullptr;
    X509* issuer = nullptr; // null: self-signed
    EVP_PKEY* issuerKey = nullptr;
    long days = 0;
    bool authority = false;
};

Certificate issue(const CertificateRequest& request) {
    Certificate certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1)
        throwOpenSSLError("Cannot make a certificate");
    setRandomSerial(certificate.get());
    // A self-signed certificate acts as its own issuer in the extension context below.
    X509* issuer = request.issuer != nullptr ? request.issuer : certificate.get();
    if (X509_set_subject_name(certificate.get(), request.subject) != 1 ||
        X509_set_issuer_name(certificate.get(), request.issuer != nullptr
                                                    ? X509_get_subject_name(request.issuer)
                                                    : request.subject) != 1 ||
        X509_set_pubkey(certificate.get(), request.subjectKey) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), request.days * day) == nullptr)
        throwOpenSSLError("Cannot fill the certificate");
    X509V3_CTX context;
    // No configuration database is attached, so extension values must be complete in themselves.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate.get(), nullptr, nullptr, 0);
    // The order matters. "hash" is computed from the public key set above, and "keyid:always"
    // copies the issuer's subject key identifier, which for a self-signed certificate is the one
    // added by this line.
    addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always");
    // An anchor may sign certificates and revocation lists; a team certificate may only sign code
    // and cannot issue others. "critical" makes a verifier that does not understand the extension
    // reject the certificate.
    if (request.authority) {
        addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), &context, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), &context, NID_ext_key_usage, "critical,codeSigning");
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    if (X509_sign(certificate.get(), request.issuerKey, EVP_sha256()) == 0)
        throwOpenSSLError("Cannot sign the certificate");
    return certificate;
}

using Name = std::unique_ptr<X509_NAME, OpenSSLRelease<X509_NAME_free>>;

void createFolders(const KeyPairFiles& pair) {
    // A bare file name has no parent path, and then there is no folder to make.
    if (pair.certificate.has_parent_path())
        fs::create_directories(pair.certificate.parent_path());
    // A folder made for a key is its owner's alone; an existing one is left as it is.
    if (pair.key.has_parent_path() && fs::create_directories(pair.key.parent_path()))
        fs::permissions(pair.key.parent_path(), fs::perms::owner_all);
}

} // namespace

void makeAnchor(const KeyPairFiles& anchor, const std::string& name) {
    if (name.empty())
        throw std::runtime_error("An anchor needs a name");
    createFolders(anchor);
    PrivateKey key = newKey();
    Name subject(X509_NAME_new());
    addNameField(subject.get(), "CN", name);
    addNameField(subject.get(), "O", "Ostrel Machine Trust");
    // The null issuer makes it self-signed, so the same key is both certified and signing. 3650
    // days times 86400 seconds is 315360000, which fits even a 32-bit long.
    const Certificate certificate = issue({subject.get(), key.get(), nullptr, key.get(), 3650, true});
    // If the certificate's write fails after this one, a new key lies beside an old certificate or
    // none, which keyPairIsUsable reports as false.
    writePrivateKey(anchor.key, key.get());
    writeCertificate(anchor.certificate, certificate.get());
}

void makeTeamCertificate(const KeyPairFiles& anchor, const std::string& teamIdentifier,
                         const KeyPairFiles& team) {
    if (teamIdentifier.empty())
        throw std::runtime_error("A team certificate needs a team identifier");
    const Certificate anchorCertificate = readCertificate(anchor.certificate);
    const PrivateKey anchorKey = readPrivateKey(anchor.key);
    // Checked before any folder or file is made, so a mismatched anchor leaves the team's files
    // untouched and never yields a certificate that its stated issuer cannot verify.
    if (X509_check_private_key(anchorCertificate.get(), anchorKey.get()) != 1)
        throwOpenSSLError(anchor.key.string() + " is not the key of " + anchor.certificate.string());
    createFolders(team);
    PrivateKey key = newKey();
    Name subject(X509_NAME_new());
    addNameField(subject.get(), "CN", "Ostrel Developer: " + teamIdentifier);
    // This is the field teamIdentifierOf reads back; the common name only carries the identifier
    // for display.
    addNameField(subject.get(), "OU", teamIdentifier);
    addNameField(subject.get(), "O", "Ostrel");
    const Certificate certificate =
        issue({subject.get(), key.get(), anchorCertificate.get(), anchorKey.get(), 5 * 365, false});
    writePrivateKey(team.key, key.get());
    writeCertificate(team.certificate, certificate.get());
}

bool keyPairIsUsable(const KeyPairFiles& pair, const fs::path& issuer) {
    // The error_code overloads make an unreadable path count as missing instead of throwing.
    std::error_code error;
    if (!fs::is_regular_file(pair.certificate, error) || !fs::is_regular_file(pair.key, error))
        return false;
    try {
        const Certificate certificate = readCertificate(pair.certificate);
        const PrivateKey key = readPrivateKey(pair.key);
        bool usable = X509_check_private_key(certificate.get(), key.get()) == 1;
        // An empty issuer skips this test, as for an anchor, which has no other issuer.
        if (usable && !issuer.empty()) {
            const Certificate issuerCertificate = readCertificate(issuer);
            usable = X509_verify(certificate.get(), X509_get0_pubkey(issuerCertificate.get())) == 1;
        }
        // A failed check leaves its reason in OpenSSL's queue; cleared so that a later, unrelated
        // failure does not report it.
        ERR_clear_error();
        return usable;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string teamIdentifierOf(const fs::path& certificate) {
    // The subject name belongs to the certificate, a temporary that lives until the end of this
    // full expression, so nameField can still read it.
    return nameField(X509_get_subject_name(readCertificate(certificate).get()), NID_organizationalUnitName);
}

} // namespace ostrel::platform::signing
