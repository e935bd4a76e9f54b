/*
 * Finds the code of a process by its pid, turns requirement text into an object, and checks the
 * code's validity against such a requirement. The three public calls that do this work count
 * themselves, pass their arguments to a helper, and report the resulting status to
 * CodeSigningWatch. In the in-process world, identities are looked up in world(); otherwise a
 * ProcessCode holds the running process, and its executable is verified when a check is made.
 * Which of the two applies is settled when the code object is created, by whether it was given a
 * ProcessCode.
 */
#include "ProcessCode.hpp"
#include "Requirement.hpp"

#include <OstrelCodeSignature/CodeVerifier.hpp>

#include <OstrelPlatform/CFRuntime.hpp>
#include <OstrelPlatform/CodeSigningCalls.hpp>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/World.hpp>
#include <OstrelPlatform/WorldChoice.hpp>
#include <Security/Security.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

using namespace ostrel::platform;

namespace {

// The code of a running process, known by its pid. In a machine, its
// executable as the kernel has it; in the in-process world, its identity is
// read from the world whenever it is checked, as the platform checks the
// live process.
class CodeObject final : public CFObject {
public:
    CodeObject(std::int32_t processID, std::unique_ptr<ProcessCode> processCode)
        : CFObject(CFTypeKind::code), pid(processID), process(std::move(processCode)) {}
    const std::int32_t pid;
    const std::unique_ptr<ProcessCode> process; // null in the in-process world
};

// Owns the parsed expression. Checks only read it, so one requirement can be tested against many
// code objects.
class RequirementObject final : public CFObject {
public:
    explicit RequirementObject(std::unique_ptr<RequirementNode> expression)
        : CFObject(CFTypeKind::requirement), root(std::move(expression)) {}
    const std::unique_ptr<RequirementNode> root;
};

// Relaxed: a statistic that tests read after the calls they count returned.
std::atomic<std::uint64_t> calls{0};

// The first entry with this pid wins. The result is a copy, so it does not depend on the world's
// list staying as it is.
std::optional<CodeIdentity> identityOf(std::int32_t pid) {
    for (const auto& identity : world().codeIdentities)
        if (identity.pid == pid)
            return identity;
    return std::nullopt;
}

// The identity a verified signature gives, in the terms requirements test.
testing::CodeIdentity identityOf(const CodeObject& code, const signing::CodeVerification& verification) {
    testing::CodeIdentity identity;
    identity.pid = code.pid;
    identity.signingIdentifier = verification.directory.identifier;
    identity.teamIdentifier = verification.teamIdentifier;
    // An anchored signature is reported as appleGeneric, not apple, so it meets "anchor apple
    // generic" but not the narrower "anchor apple".
    identity.anchor = verification.anchored ? testing::CodeAnchor::appleGeneric : testing::CodeAnchor::none;
    return identity;
}

OSStatus checkProcessCode(const CodeObject& code, const std::filesystem::path& root,
                          RequirementObject* requirement) {
    const std::optional<std::string> executable = code.process->readExecutable();
    // Checked after reading, so the bytes are those of the process still running.
    if (!executable || !code.process->sameProcess())
        return errSecCSGuestInvalid;
    const signing::CodeVerification verification =
        signing::verifyCode(*executable, code.process->location(), {root / "Trust", std::nullopt});
    // The signature is judged before the requirement, so a bad signature reports its own status
    // and not errSecCSReqFailed.
    if (!verification.valid())
        return verification.status;
    if (requirement != nullptr && !satisfies(*requirement->root, identityOf(code, verification)))
        return errSecCSReqFailed;
    return errSecSuccess;
}

void countCall() {
    calls.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

namespace ostrel::platform::testing {
// Failed calls are included, and so are those ended by an injected status, because counting comes
// before any other work.
std::uint64_t codeSigningCallCount() {
    return calls.load(std::memory_order_relaxed);
}
} // namespace ostrel::platform::testing

extern "C" {

// The one attribute key that copyGuest accepts; a dictionary holding any other key is refused.
const CFStringRef kSecGuestAttributePid = CFSTR("pid");

CFTypeID SecCodeGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::code);
}
CFTypeID SecRequirementGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::requirement);
}

} // extern "C"

namespace {

// The pid the attributes name, or 0 when they name none.
std::int32_t guestPid(CFDictionaryRef attributes) {
    // Tested here as well as in copyGuest, because SecCodeCopyGuestWithAttributes also calls this
    // for its report after copyGuest has refused the attributes.
    if (attributes == nullptr || CFGetTypeID(attributes) != CFDictionaryGetTypeID())
        return 0;
    const void* value = CFDictionaryGetValue(attributes, kSecGuestAttributePid);
    // Read as 64 bits so that a number too large for a pid is refused and not cut down to another
    // process's pid: 4294967297 would become 1 in 32 bits, but here it exceeds INT32_MAX and gives
    // 0.
    std::int64_t pid = 0;
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
        CFNumberIsFloatType(static_cast<CFNumberRef>(value)) ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &pid) || pid <= 0 ||
        pid > INT32_MAX)
        return 0;
    return static_cast<std::int32_t>(pid);
}

OSStatus copyGuest(SecCodeRef host, CFDictionaryRef attributes, SecCSFlags flags, SecCodeRef* guest) {
    if (guest == nullptr)
        return errSecCSObjectRequired;
    *guest = nullptr;
    // Comes after the output is cleared, so an injected failure also leaves the caller with a null
    // guest.
    if (const std::int32_t status = injectedStatus("SecCodeCopyGuestWithAttributes"))
        return status;
    if (flags != kSecCSDefaultFlags)
        return errSecCSInvalidFlags;
    // Guests of hosts other than the system (code inside a process) are not simulated.
    if (host != nullptr)
        return errSecCSUnimplemented;
    if (attributes == nullptr || CFGetTypeID(attributes) != CFDictionaryGetTypeID())
        return errSecCSObjectRequired;
    const CFIndex count = CFDictionaryGetCount(attributes);
    std::vector<const void*> keys(static_cast<std::size_t>(count));
    CFDictionaryGetKeysAndValues(attributes, keys.data(), nullptr);
    // An empty dictionary passes this loop, then fails below with errSecCSInvalidAttributeValues
    // because guestPid finds no pid in it.
    for (const void* key : keys)
        if (!CFEqual(key, kSecGuestAttributePid))
            return errSecCSUnsupportedGuestAttributes;
    const std::int32_t processID = guestPid(attributes);
    if (processID == 0)
        return errSecCSInvalidAttributeValues;
    std::unique_ptr<ProcessCode> process;
    // Outside any machine too: no scripted identity pretends to be there.
    if (worldKind() != WorldKind::inProcess) {
        process = ProcessCode::open(processID);
        if (!process)
            return errSecCSNoSuchCode;
    } else if (!identityOf(processID)) {
        // Only the identity's presence matters here. The object keeps the pid alone, and
        // checkValidity looks the identity up again, so later changes to the world are seen.
        return errSecCSNoSuchCode;
    }
    *guest =
        reinterpret_cast<SecCodeRef>(static_cast<CFObject*>(new CodeObject(processID, std::move(process))));
    return errSecSuccess;
}

OSStatus createRequirement(CFStringRef text, SecCSFlags flags, SecRequirementRef* requirement) {
    if (requirement == nullptr)
        return errSecCSObjectRequired;
    *requirement = nullptr;
    if (const std::int32_t status = injectedStatus("SecRequirementCreateWithString"))
        return status;
    if (flags != kSecCSDefaultFlags)
        return errSecCSInvalidFlags;
    // Text that cannot be had as UTF-8 gets a status of its own, apart from errSecCSReqInvalid,
    // which means the text was read but does not parse.
    const std::optional<std::string> utf8 = utf8Text(text);
    if (!utf8)
        return errSecCSObjectRequired;
    std::unique_ptr<RequirementNode> root;
    // The parser may leave a partial tree in root when it fails. The early returns destroy it, so
    // only a fully parsed expression reaches a RequirementObject.
    switch (parseRequirement(*utf8, root)) {
    case RequirementParse::invalid:
        return errSecCSReqInvalid;
    case RequirementParse::unsupported:
        return errSecCSReqUnsupported;
    case RequirementParse::parsed:
        break;
    }
    *requirement =
        reinterpret_cast<SecRequirementRef>(static_cast<CFObject*>(new RequirementObject(std::move(root))));
    return errSecSuccess;
}

OSStatus checkValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement) {
    if (const std::int32_t status = injectedStatus("SecCodeCheckValidity"))
        return status;
    auto* codeObject = cast<CodeObject>(code, CFTypeKind::code);
    if (codeObject == nullptr)
        return errSecCSInvalidObjectRef;
    RequirementObject* requirementObject = nullptr;
    // A null requirement is allowed and means that only the signature is checked; an object of
    // another type is an error.
    if (requirement != nullptr) {
        requirementObject = cast<RequirementObject>(requirement, CFTypeKind::requirement);
        if (requirementObject == nullptr)
            return errSecCSInvalidObjectRef;
    }
    if (flags != kSecCSDefaultFlags)
        return errSecCSInvalidFlags;
    if (codeObject->process) {
        // In a machine, code identities come from signatures only, and the
        // machine trusts the anchors in its root's Trust folder.
        const auto root = machineRootFolder();
        // A code object outlives a change of setting only as code that can no longer be checked.
        if (!root)
            return errSecCSGuestInvalid;
        return checkProcessCode(*codeObject, *root, requirementObject);
    }
    // The identity may have left the world since the code object was made, which counts as the
    // process being gone.
    const auto identity = identityOf(codeObject->pid);
    if (!identity)
        return errSecCSGuestInvalid;
    // The order decides which status is reported: unsigned code that would also fail the
    // requirement gives errSecCSUnsigned.
    if (!identity->isSigned)
        return errSecCSUnsigned;
    if (!identity->intact)
        return errSecCSSignatureFailed;
    if (requirementObject != nullptr && !satisfies(*requirementObject->root, *identity))
        return errSecCSReqFailed;
    return errSecSuccess;
}

} // namespace

extern "C" {

OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, CFDictionaryRef attributes, SecCSFlags flags,
                                        SecCodeRef* guest) {
    countCall();
    const OSStatus status = copyGuest(host, attributes, flags, guest);
    // The pid is worked out again from the attributes, so a failed lookup is still reported under
    // the pid it asked for, or under 0 when there is no usable one.
    CodeSigningWatch::noteCall(guestPid(attributes), "SecCodeCopyGuestWithAttributes", status);
    return status;
}

OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags, SecRequirementRef* requirement) {
    countCall();
    const OSStatus status = createRequirement(text, flags, requirement);
    // Making a requirement concerns no process, so it is reported under pid 0.
    CodeSigningWatch::noteCall(0, "SecRequirementCreateWithString", status);
    return status;
}

OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement) {
    countCall();
    const OSStatus status = checkValidity(code, flags, requirement);
    // Cast again because checkValidity may have returned before or because of its own cast; an
    // object that is not code is reported under pid 0.
    const auto* codeObject = cast<CodeObject>(code, CFTypeKind::code);
    CodeSigningWatch::noteCall(codeObject != nullptr ? codeObject->pid : 0, "SecCodeCheckValidity", status);
    return status;
}

} // extern "C"
