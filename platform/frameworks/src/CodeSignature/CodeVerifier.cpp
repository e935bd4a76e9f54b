/*
 * Checks signed code and reports a status, the signer's team and the chain of authorities.
 * verifyCode splits off the trailer, verifies the CMS signature over the directory bytes, decodes
 * the directory, compares the code's length and hash, and then judges the certificate chain and
 * the sealed resources. Later steps rely on earlier ones: the directory's contents are used only
 * after its signature holds. Whether the signer chains to a trusted anchor is kept apart from the
 * status, so a caller that cares has to look at both.
 */
#include <OstrelCodeSignature/CodeVerifier.hpp>

#include "OpenSSL.hpp"

#include <OstrelCodeSignature/SignatureTrailer.hpp>
#include <OstrelPlatform/StatusText.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrel::platform::signing {
namespace {

CertificateStore trustedAnchors(const fs::path& folder) {
    CertificateStore store(X509_STORE_new());
    if (!store)
        throwOpenSSLError("Cannot make a certificate store");
    std::error_code error;
    // A missing or empty folder setting gives an empty store, so no signer is anchored, but
    // verification still goes on.
    if (folder.empty() || !fs::is_directory(folder, error))
        return store;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".pem")
            continue;
        try {
            for (const Certificate& certificate : readCertificates(entry.path()))
                X509_STORE_add_cert(store.get(), certificate.get());
        } catch (const std::runtime_error&) {
            // An unreadable file in the trust folder trusts nothing; the others still count.
        }
    }
    // Failed reads or additions can leave entries in OpenSSL's per-thread error queue, which would
    // otherwise show up in a later, unrelated error message.
    ERR_clear_error();
    return store;
}

// The platform names an authority by its common name.
std::string commonName(X509* certificate) {
    std::string name = nameField(X509_get_subject_name(certificate), NID_commonName);
    // A subject without a common name is described by its full name, so an authority does not
    // appear as blank.
    return name.empty() ? describeName(X509_get_subject_name(certificate)) : name;
}

bool isCodeSigningCertificate(X509* certificate) {
    // The flag has to be tested first: without the extension OpenSSL reports all usages as set,
    // and the second test alone would accept the certificate.
    return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

// Whether `signer` chains to a trusted anchor; fills the chain's subjects.
bool anchor(X509* signer, STACK_OF(X509) * carried, const fs::path& trustFolder,
            std::vector<std::string>& authorities) {
    // Set before the first return, so an unanchored result still names the signer.
    authorities = {commonName(signer)};
    if (!isCodeSigningCertificate(signer))
        return false;
    const CertificateStore store = trustedAnchors(trustFolder);
    StoreContext context(X509_STORE_CTX_new());
    // The carried certificates serve only to build the chain. They are passed as untrusted, so a
    // message cannot bring its own root and become anchored by it.
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, carried) != 1)
        throwOpenSSLError("Cannot check a certificate chain");
    const bool anchored = X509_verify_cert(context.get()) == 1;
    ERR_clear_error();
    if (anchored) {
        authorities.clear();
        // The chain belongs to the context and is not freed here. It begins with the signer and
        // ends at the anchor, and so does the list of authorities.
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
        for (int i = 0; i < sk_X509_num(chain); ++i)
            authorities.push_back(commonName(sk_X509_value(chain, i)));
    }
    return anchored;
}

// Verifies the CMS signature over the code directory; the signer's
// certificate on success.
Certificate verifySignature(std::string_view signature, std::string_view directory, CertificateStack& carried,
                            OSStatus& status) {
    // d2i moves the pointer it is given, so it gets this local copy.
    const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
    CmsMessage message(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature.size())));
    // A structure that cannot be parsed or is not signed data is invalid, whereas one that parses
    // but does not verify is reported below as failed. status is written on failure paths only.
    if (!message || OBJ_obj2nid(CMS_get0_type(message.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        status = errSecCSSignatureInvalid;
        return nullptr;
    }
    // The signature is detached, so the directory bytes are supplied here exactly as the trailer
    // holds them.
    Bio content(BIO_new_mem_buf(directory.data(), static_cast<int>(directory.size())));
    // The chain is judged apart, against the machine's anchors: an untrusted
    // chain is an unanchored signature, not a broken one.
    const bool verified = CMS_verify(message.get(), nullptr, nullptr, content.get(), nullptr,
                                     CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    ERR_clear_error();
    if (!verified) {
        status = errSecCSSignatureFailed;
        return nullptr;
    }
    // The signers' stack is ours, its certificates the message's.
    STACK_OF(X509)* signers = CMS_get0_signers(message.get());
    // get1 returns a stack with its own references, so carried stays usable for the chain check
    // after the message is gone.
    carried.reset(CMS_get1_certs(message.get()));
    // Exactly one signer is accepted. With two it would be unclear whose team and chain to report,
    // so the result is errSecCSSignatureInvalid.
    X509* signer = signers != nullptr && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    if (signer != nullptr)
        X509_up_ref(signer);
    sk_X509_free(signers);
    if (signer == nullptr) {
        status = errSecCSSignatureInvalid;
        return nullptr;
    }
    return Certificate(signer);
}

// The bundle a file lies in as its main executable, by the platform's layout.
std::optional<fs::path> enclosingBundle(const fs::path& location) {
    // Goes by the path text alone: Foo.app/Contents/MacOS/Foo gives Foo.app, while
    // Foo.app/Contents/Foo gives nothing.
    const fs::path folder = location.parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
        return folder.parent_path().parent_path();
    return std::nullopt;
}

OSStatus checkResources(const CodeDirectory& directory, const fs::path& location,
                        const VerificationOptions& options) {
    // A caller that names a bundle expects its Info.plist to be sealed. Without this test, a
    // signature made for a bare file would pass for the whole bundle.
    const bool sealsInfo =
        std::any_of(directory.resources.begin(), directory.resources.end(),
                    [](const SealedResource& resource) { return resource.path == infoPlistResource; });
    if (options.bundle && !sealsInfo)
        return errSecCSResourcesNotSealed;
    // A plain file signed without a bundle seals nothing and needs no bundle to be found.
    if (directory.resources.empty())
        return errSecSuccess;
    // The caller's bundle takes precedence; otherwise it is derived from where the file lies.
    // Sealed resources with no bundle around them are an error.
    const std::optional<fs::path> bundle = options.bundle ? options.bundle : enclosingBundle(location);
    if (!bundle)
        return errSecCSResourcesNotFound;
    for (const SealedResource& resource : directory.resources) {
        // A broken Info.plist has its own status; other resources share errSecCSBadResource.
        const OSStatus broken =
            resource.path == infoPlistResource ? errSecCSInfoPlistFailed : errSecCSBadResource;
        // A sealed path never leaves its bundle.
        const fs::path relative(resource.path);
        // Any ".." part is refused, even in a path such as Contents/a/../b that would end up
        // inside the bundle again.
        if (relative.is_absolute() ||
            std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; }))
            return errSecCSBadResource;
        try {
            if (sha256Hex(readWholeFile(*bundle / relative)) != resource.sha256)
                return broken;
        } catch (const std::runtime_error&) {
            // A resource that cannot be read counts the same as one whose contents changed.
            return broken;
        }
    }
    return errSecSuccess;
}

} // namespace

CodeVerification verifyCode(std::string_view bytes, const fs::path& location,
                            const VerificationOptions& options) {
    CodeVerification result;
    const SignatureTrailer trailer = findSignatureTrailer(bytes);
    switch (trailer.kind) {
    case SignatureTrailer::Kind::none:
        result.status = errSecCSUnsigned;
        return result;
    case SignatureTrailer::Kind::malformed:
        result.status = errSecCSSignatureInvalid;
        return result;
    case SignatureTrailer::Kind::unsupported:
        result.status = errSecCSSignatureUnsupported;
        return result;
    case SignatureTrailer::Kind::found:
        break;
    }
    // Declared outside verifySignature because the chain check further down still needs these
    // certificates.
    CertificateStack carried;
    const Certificate signer =
        verifySignature(trailer.signature, trailer.codeDirectory, carried, result.status);
    if (!signer)
        return result;
    std::optional<CodeDirectory> directory = CodeDirectory::decode(trailer.codeDirectory);
    result.teamIdentifier = nameField(X509_get_subject_name(signer.get()), NID_organizationalUnitName);
    // The directory's team is only a claim, so it must match the organisational unit in the
    // certificate that signed it.
    if (!directory || directory->teamIdentifier != result.teamIdentifier) {
        result.status = errSecCSSignatureInvalid;
        return result;
    }
    result.directory = std::move(*directory);
    // The length is compared first, which spares hashing the image when the size already differs.
    if (result.directory.codeLength != trailer.image.size() ||
        sha256Hex(trailer.image) != result.directory.codeHash) {
        result.status = errSecCSSignatureFailed;
        return result;
    }
    // Filled in before the resource check, so the authorities are reported even when a resource
    // turns out to be broken.
    result.anchored = anchor(signer.get(), carried.get(), options.trustFolder, result.authorities);
    result.status = checkResources(result.directory, location, options);
    return result;
}

CodeVerification verifyCodeFile(const fs::path& file, const VerificationOptions& options) {
    std::string bytes;
    try {
        bytes = readWholeFile(file);
    } catch (const std::runtime_error&) {
        CodeVerification result;
        std::error_code error;
        // Tells a file that exists but cannot be read from one that is not there. The overload
        // taking an error code keeps exists from throwing.
        result.status = fs::exists(file, error) ? errSecCSSignatureNotVerifiable : errSecCSStaticCodeNotFound;
        return result;
    }
    // The path goes along as the location, from which the enclosing bundle is derived if the
    // options name none.
    return verifyCode(bytes, file, options);
}

// Also words statuses that verifyCode does not return, such as errSecCSReqFailed and
// errSecCSGuestInvalid, for callers that obtain them elsewhere.
std::string describeCodeSigningStatus(OSStatus status) {
    switch (status) {
    case errSecSuccess:
        // Speaks of the status alone; an intact signature from an unanchored signer gets this text
        // too.
        return "valid on disk";
    case errSecCSStaticCodeNotFound:
        return "cannot find code object on disk";
    case errSecCSNoSuchCode:
        return "host has no guest with the requested attributes";
    case errSecCSGuestInvalid:
        return "code identity has been invalidated";
    case errSecCSUnsigned:
        return "code object is not signed at all";
    case errSecCSSignatureFailed:
        return "invalid signature (code or signature have been modified)";
    case errSecCSSignatureNotVerifiable:
        return "the code cannot be read by the verifier (file system permissions etc.)";
    case errSecCSSignatureUnsupported:
        return "unsupported type or version of signature";
    case errSecCSResourcesNotSealed:
        return "resources are present but not sealed by signature";
    case errSecCSResourcesNotFound:
        return "code has no resources but signature indicates they must be present";
    case errSecCSBadResource:
        return "a sealed resource is missing or invalid";
    case errSecCSReqFailed:
        return "code failed to satisfy specified code requirement(s)";
    case errSecCSSignatureInvalid:
        return "invalid or unsupported format for signature";
    case errSecCSInfoPlistFailed:
        return "invalid Info.plist (plist or signature have been modified)";
    default:
        // An unlisted status still yields a usable message that carries its own text.
        return "code signing error " + statusText(status);
    }
}

} // namespace ostrel::platform::signing
