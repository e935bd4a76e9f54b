// Owners of OpenSSL objects and the file forms this library reads and
// writes: PEM certificates and keys, private keys written readable by their
// owner only. Private to the code-signing library.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::signing {

template <auto release> struct OpenSSLRelease {
    template <class T> void operator()(T* object) const { release(object); }
};

using Certificate = std::unique_ptr<X509, OpenSSLRelease<X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, OpenSSLRelease<EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, OpenSSLRelease<BIO_free>>;
using CmsMessage = std::unique_ptr<CMS_ContentInfo, OpenSSLRelease<CMS_ContentInfo_free>>;
using CertificateStore = std::unique_ptr<X509_STORE, OpenSSLRelease<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, OpenSSLRelease<X509_STORE_CTX_free>>;

struct CertificateStackRelease {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackRelease>;

// A runtime_error naming what failed and, when OpenSSL queued one, why.
[[noreturn]] void throwOpenSSLError(std::string_view what);

std::string readWholeFile(const std::filesystem::path& path);

// Every certificate of a PEM file, in order; throws when there is none.
std::vector<Certificate> readCertificates(const std::filesystem::path& path);
Certificate readCertificate(const std::filesystem::path& path);
PrivateKey readPrivateKey(const std::filesystem::path& path);

// Written whole or not at all (a temporary file renamed over the target);
// a private key's file is created with mode 0600.
void writeCertificate(const std::filesystem::path& path, X509* certificate);
void writePrivateKey(const std::filesystem::path& path, EVP_PKEY* key);

// The first value of a field (NID_organizationalUnitName ...) of a name, as
// UTF-8; empty when the name has none.
std::string nameField(const X509_NAME* name, int field);
// "CN=..., OU=..." for messages and the signing tool's report.
std::string describeName(const X509_NAME* name);

} // namespace ostrel::platform::signing
