/*
 * Signs a code file by appending a trailer that holds its code directory and a detached CMS
 * signature. signCode checks the identifier and the key pair, hashes the code image and any bundle
 * resources, signs the encoded directory, and replaces the file through a temporary one. The file
 * is written last, so a failure in an earlier step leaves it as it was. Errors are thrown as
 * exceptions.
 */
#include <OstrelCodeSignature/CodeSigner.hpp>

#include "OpenSSL.hpp"

#include <OstrelCodeSignature/SignatureTrailer.hpp>

#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrel::platform::signing {
namespace {

void checkIdentifier(const std::string& identifier) {
    if (identifier.empty())
        throw std::runtime_error("The signing identifier is empty");
    for (const char c : identifier)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw std::runtime_error("The signing identifier holds a control character");
}

std::string signDirectory(const std::string& directory, X509* certificate, EVP_PKEY* key) {
    // The memory BIO reads the string in place without copying, so directory has to outlive it.
    Bio content(BIO_new_mem_buf(directory.data(), static_cast<int>(directory.size())));
    // Detached leaves the directory out of the message, so the trailer stores it separately and
    // the verifier must supply it again. Binary mode stops OpenSSL from translating line endings,
    // which would change the signed bytes.
    CmsMessage message(
        CMS_sign(certificate, key, nullptr, content.get(), CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    if (!message)
        throwOpenSSLError("Cannot sign the code directory");
    Bio encoded(BIO_new(BIO_s_mem()));
    if (!encoded || i2d_CMS_bio(encoded.get(), message.get()) != 1)
        throwOpenSSLError("Cannot encode the signature");
    char* data = nullptr;
    const long length = BIO_get_mem_data(encoded.get(), &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = write(descriptor, bytes.data(), bytes.size());
        // A write interrupted by a signal before any byte went out is simply tried again; a short
        // write continues with the remaining bytes.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

void writeSignedFile(const fs::path& file, std::string_view image, const std::string& trailer) {
    struct stat original {};
    if (stat(file.c_str(), &original) != 0)
        throw std::runtime_error("Cannot read " + file.string() + ": " + std::strerror(errno));
    // The temporary lies in the same folder, so the rename stays within one file system and swaps
    // the file in one step. mkstemp replaces the six X characters in this string, which later
    // names the file to rename or remove.
    std::string temporary = file.string() + ".signing.XXXXXX";
    const int descriptor = mkstemp(temporary.data());
    if (descriptor < 0)
        throw std::runtime_error("Cannot write beside " + file.string() + ": " + std::strerror(errno));
    // mkstemp creates the file for its owner only, so the original permission bits are restored;
    // mode 0100755 masked with 07777 gives 0755.
    bool written = fchmod(descriptor, original.st_mode & 07777) == 0 && writeAll(descriptor, image) &&
                   writeAll(descriptor, trailer);
    // Saved at once because close and unlink may overwrite errno before the message is built.
    int error = errno;
    // close can report a delayed write error, so it counts as a failure. An earlier failure keeps
    // its own error code.
    if (close(descriptor) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(temporary.c_str(), file.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        throw std::runtime_error("Cannot write " + file.string() + ": " + std::strerror(error));
    }
}

} // namespace

std::vector<std::string> bundleResourcesToSeal(const fs::path& bundle) {
    const fs::path contents = bundle / "Contents";
    if (!fs::is_regular_file(bundle / infoPlistResource))
        throw std::runtime_error(bundle.string() + " is not a bundle: it has no " + infoPlistResource);
    std::vector<std::string> resources{infoPlistResource};
    // Looks at the top level of Contents only; entitlements files in subfolders are not sealed.
    for (const auto& entry : fs::directory_iterator(contents))
        if (entry.is_regular_file() && entry.path().extension() == ".entitlements")
            resources.push_back("Contents/" + entry.path().filename().string());
    // Directory iteration has no fixed order, so sorting gives the same bundle the same code
    // directory each time. The first element is skipped to keep the Info.plist in front.
    std::sort(resources.begin() + 1, resources.end());
    return resources;
}

CodeDirectory signCode(const SigningRequest& request) {
    checkIdentifier(request.identifier);
    const Certificate certificate = readCertificate(request.teamCertificate);
    const PrivateKey key = readPrivateKey(request.teamKey);
    // Caught here because a signature made with another key would not verify against this
    // certificate.
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        throwOpenSSLError(request.teamKey.string() + " is not the key of " +
                          request.teamCertificate.string());
    CodeDirectory directory;
    directory.identifier = request.identifier;
    // The team comes from the certificate and not from the request, since verifyCode compares it
    // with the signer's own subject.
    directory.teamIdentifier =
        nameField(X509_get_subject_name(certificate.get()), NID_organizationalUnitName);
    if (directory.teamIdentifier.empty())
        throw std::runtime_error(request.teamCertificate.string() +
                                 " names no team: its subject has no organisational unit");

    const std::string file = readWholeFile(request.file);
    const SignatureTrailer existing = findSignatureTrailer(file);
    // Such a file is refused because the boundary between code and old trailer cannot be relied
    // on.
    if (existing.kind == SignatureTrailer::Kind::malformed ||
        existing.kind == SignatureTrailer::Kind::unsupported)
        throw std::runtime_error(request.file.string() +
                                 " ends in a damaged or unknown signature; rebuild it first");
    // Length and hash cover the image without its trailer. Signing a file of 1000 code bytes and a
    // 200-byte trailer again records 1000, and the new trailer takes the old one's place.
    directory.codeLength = existing.image.size();
    directory.codeHash = sha256Hex(existing.image);
    if (request.bundle)
        for (const std::string& resource : bundleResourcesToSeal(*request.bundle))
            directory.resources.push_back({resource, sha256Hex(readWholeFile(*request.bundle / resource))});

    const std::string encoded = directory.encode();
    // The same encoded string is signed and stored; encoding it a second time for the trailer
    // would risk a byte difference that breaks the signature.
    const std::string signature = signDirectory(encoded, certificate.get(), key.get());
    writeSignedFile(request.file, existing.image, encodeSignatureTrailer(encoded, signature));
    return directory;
}

} // namespace ostrel::platform::signing
