/*
 * Wraps OpenSSL's PEM reading, PEM writing and name handling in owning types and exceptions. The
 * readers open a path as a BIO and return the decoded objects as smart pointers, while the two
 * writers hand a PEM-writing callback to one shared routine that replaces the target by rename.
 * OpenSSL keeps its errors in a per-thread queue, so a failure takes its reason from there and
 * then empties the queue, which keeps an old error from being blamed for a later failure. The two
 * name functions return an empty string instead of throwing.
 */
#include "OpenSSL.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrel::platform::signing {
namespace {

Bio openForReading(const fs::path& path) {
    Bio bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio)
        throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(errno));
    return bio;
}

// Writes through a temporary file in the same folder, so a reader never sees
// half a key and a failed write leaves the old file in place.
template <class Write> void writeAtomically(const fs::path& path, mode_t mode, Write write) {
    // mkstemp overwrites the six X characters in place, so the string must be writable and
    // afterwards holds the real temporary name.
    std::string temporary = path.string() + ".XXXXXX";
    const int descriptor = mkstemp(temporary.data());
    if (descriptor < 0)
        throw std::runtime_error("Cannot create " + path.string() + ": " + std::strerror(errno));
    // mkstemp creates the file for its owner only. fchmod then sets the exact mode, untouched by
    // the umask, before the first byte is written.
    if (fchmod(descriptor, mode) != 0) {
        // Saved first, since close and unlink may overwrite errno.
        const int error = errno;
        close(descriptor);
        unlink(temporary.c_str());
        throw std::runtime_error("Cannot create " + path.string() + ": " + std::strerror(error));
    }
    Bio bio(BIO_new_fd(descriptor, BIO_CLOSE));
    const bool written = bio && write(bio.get()) == 1 && BIO_flush(bio.get()) == 1;
    // With BIO_CLOSE the BIO owns the descriptor, so it is closed by hand only when no BIO was
    // made.
    if (!bio)
        close(descriptor);
    // Closes the descriptor before the rename puts the file under its final name.
    bio.reset();
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        throwOpenSSLError("Cannot write " + path.string());
    }
}

} // namespace

void throwOpenSSLError(std::string_view what) {
    std::string message(what);
    // Takes the oldest queued error, usually the one nearest the cause; the rest are dropped
    // below.
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    ERR_clear_error();
    throw std::runtime_error(message);
}

std::string readWholeFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad())
        throw std::runtime_error("Cannot read " + path.string());
    return std::move(bytes).str();
}

std::vector<Certificate> readCertificates(const fs::path& path) {
    Bio bio = openForReading(path);
    std::vector<Certificate> certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate);
    // The loop ends on the end of the data, which OpenSSL queues as an error.
    ERR_clear_error();
    if (certificates.empty())
        throw std::runtime_error(path.string() + " holds no PEM certificate");
    return certificates;
}

Certificate readCertificate(const fs::path& path) {
    // Moves the first certificate out of the temporary vector; the others are freed with it. The
    // vector is never empty here, as the reader throws instead.
    return std::move(readCertificates(path).front());
}

PrivateKey readPrivateKey(const fs::path& path) {
    Bio bio = openForReading(path);
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        throwOpenSSLError(path.string() + " holds no PEM private key");
    return key;
}

void writeCertificate(const fs::path& path, X509* certificate) {
    writeAtomically(path, 0644, [certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

void writePrivateKey(const fs::path& path, EVP_PKEY* key) {
    // The null cipher and passphrase arguments leave the PEM unencrypted, so the file mode is what
    // guards the key.
    writeAtomically(path, 0600, [key](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string nameField(const X509_NAME* name, int field) {
    // Searching from -1 starts at the first entry, so a repeated field yields its first value.
    const int index = X509_NAME_get_index_by_NID(name, field, -1);
    if (index < 0)
        return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::string describeName(const X509_NAME* name) {
    Bio bio(BIO_new(BIO_s_mem()));
    // Clearing the MSB escape flag keeps non-ASCII letters as they are instead of as backslash
    // codes.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO owns these bytes and does not end them with a null, hence the copy by length.
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace ostrel::platform::signing
