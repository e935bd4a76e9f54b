/*
 * Runs macOS code-signing calls against simulated process identities and compares the status each
 * one returns. A test installs identities as the current world, then sends a pid and a requirement
 * text through one shared helper, which finds the code, parses the text and checks the one against
 * the other. Some tests call the Security functions directly to reach argument errors and a
 * process that disappears. World, injected statuses and call counter are state shared by the whole
 * process, so the fixture resets after each test.
 */
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <Security/Security.h>

#include <gtest/gtest.h>

namespace testing_ = ostrel::platform::testing;
using testing_::CodeAnchor;
using testing_::CodeIdentity;

namespace {

// The adjacent literals join into one text with three clauses, and all of them must hold. The
// first table below breaks the clauses one at a time.
constexpr char requirementText[] =
    "anchor apple generic and identifier \"com.ostrel.OstrelRelay\" and certificate "
    "leaf[subject.OU] = \"OSTRELTEAM\"";

class CodeSigning : public ::testing::Test {
protected:
    // GoogleTest runs this after a failed ASSERT too, so a test that returns early is still
    // followed by the reset.
    void TearDown() override { testing_::reset(); }

    // Replaces the whole world instead of adding to it: everything but the identities returns to
    // its default, and an empty list leaves no process to find.
    static void useIdentities(std::vector<CodeIdentity> identities) {
        testing_::World world;
        world.codeIdentities = std::move(identities);
        testing_::setWorld(world);
    }

    // The caller owns the returned dictionary and must release it, as after any Core Foundation
    // Create call.
    static CFDictionaryRef pidAttributes(std::int32_t pid) {
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pid);
        const void* keys[] = {kSecGuestAttributePid};
        const void* values[] = {number};
        CFDictionaryRef attributes =
            CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        // The dictionary retained the number through its value callbacks, so this gives up only
        // the local reference.
        CFRelease(number);
        return attributes;
    }

    // The whole check a sink stream makes: code by pid, requirement, validity.
    static OSStatus check(std::int32_t pid, const char* text) {
        // The first step that fails decides the result. An unknown pid therefore returns before
        // the text is parsed, and a text that does not parse returns before the code is checked.
        CFDictionaryRef attributes = pidAttributes(pid);
        SecCodeRef code = nullptr;
        OSStatus status = SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &code);
        // Released ahead of the status test, so that the early return leaks nothing.
        CFRelease(attributes);
        if (status != errSecSuccess)
            return status;
        SecRequirementRef requirement = nullptr;
        CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
        status = SecRequirementCreateWithString(string, kSecCSDefaultFlags, &requirement);
        CFRelease(string);
        // A requirement exists only if parsing succeeded, whereas the code found above has to be
        // released on both paths.
        if (status == errSecSuccess) {
            status = SecCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
            CFRelease(requirement);
        }
        CFRelease(code);
        return status;
    }
};

TEST_F(CodeSigning, ChecksTheBridgeRequirementAgainstTheProcessIdentity) {
    struct Case {
        const char* name;
        CodeIdentity identity;
        OSStatus expected;
    };
    // Each identity lists pid, signed, signing identifier, team, anchor and intact. The NUL case
    // passes its length, 10 letters plus the NUL makes 11, because a std::string built from the
    // bare literal would stop at the NUL and equal the right team.
    const Case cases[] = {
        {"bridge of the team",
         {100, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", CodeAnchor::appleGeneric, true},
         errSecSuccess},
        {"signed by the vendor itself",
         {100, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", CodeAnchor::apple, true},
         errSecSuccess},
        {"another identifier",
         {100, true, "com.ostrel.Other", "OSTRELTEAM", CodeAnchor::appleGeneric, true},
         errSecCSReqFailed},
        {"another team",
         {100, true, "com.ostrel.OstrelRelay", "OTHERTEAM1", CodeAnchor::appleGeneric, true},
         errSecCSReqFailed},
        // A team compared as a prefix would let these pass for OSTRELTEAM.
        {"team extended by a letter",
         {100, true, "com.ostrel.OstrelRelay", "OSTRELTEAMX", CodeAnchor::appleGeneric, true},
         errSecCSReqFailed},
        {"team with a trailing space",
         {100, true, "com.ostrel.OstrelRelay", "OSTRELTEAM ", CodeAnchor::appleGeneric, true},
         errSecCSReqFailed},
        {"team followed by a NUL byte",
         {100, true, "com.ostrel.OstrelRelay", std::string("OSTRELTEAM\0", 11), CodeAnchor::appleGeneric,
          true},
         errSecCSReqFailed},
        {"team one letter short",
         {100, true, "com.ostrel.OstrelRelay", "OSTRELTEA", CodeAnchor::appleGeneric, true},
         errSecCSReqFailed},
        {"team differs in case",
         {100, true, "com.ostrel.OstrelRelay", "ostrelteam", CodeAnchor::appleGeneric, true},
         errSecCSReqFailed},
        {"self-signed",
         {100, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", CodeAnchor::none, true},
         errSecCSReqFailed},
        {"ad hoc", {100, true, "com.ostrel.OstrelRelay", "", CodeAnchor::none, true}, errSecCSReqFailed},
        {"unsigned", {100, false, "", "", CodeAnchor::none, true}, errSecCSUnsigned},
        {"changed after signing",
         {100, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", CodeAnchor::appleGeneric, false},
         errSecCSSignatureFailed},
        {"another process",
         {101, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", CodeAnchor::appleGeneric, true},
         errSecCSNoSuchCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useIdentities({c.identity});
        // Counted after the identities are installed, so the difference covers check() alone. The
        // failing cases must come back to this count as well, which catches a reference leaked on
        // an error path.
        const long before = testing_::liveObjectCount();
        EXPECT_EQ(check(100, requirementText), c.expected);
        EXPECT_EQ(testing_::liveObjectCount(), before);
    }
}

TEST_F(CodeSigning, ReadsTheRequirementLanguage) {
    // This identity is signed, intact and from the right team, so each result below depends on the
    // requirement text alone.
    useIdentities({{7, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", CodeAnchor::appleGeneric, true}});
    struct Case {
        const char* name;
        const char* text;
        OSStatus expected;
    };
    // Precedence example: with "x" not matching, (x and never) or always is true, while x and
    // (never or always) would be false. Texts that break the grammar expect errSecCSReqInvalid;
    // well-formed ones naming an anchor, certificate or field outside the supported set expect
    // errSecCSReqUnsupported.
    const Case cases[] = {
        {"bare words", "identifier com.ostrel.OstrelRelay and certificate leaf[subject.OU] = OSTRELTEAM",
         errSecSuccess},
        {"identifier with =", "identifier = \"com.ostrel.OstrelRelay\"", errSecSuccess},
        {"or", "identifier \"x\" or identifier \"com.ostrel.OstrelRelay\"", errSecSuccess},
        {"and binds tighter than or", "identifier \"x\" and never or always", errSecSuccess},
        {"negation", "!identifier \"com.ostrel.OstrelRelay\"", errSecCSReqFailed},
        {"parentheses", "!(identifier \"x\" or never)", errSecSuccess},
        {"vendor anchor only", "anchor apple", errSecCSReqFailed},
        {"team exists", "cert leaf[subject.OU] exists", errSecSuccess},
        {"escaped quote", "identifier \"com.ostrel.\\\"Relay\"", errSecCSReqFailed},
        {"empty", "", errSecCSReqInvalid},
        {"dangling and", "identifier \"a\" and", errSecCSReqInvalid},
        {"unclosed string", "identifier \"a", errSecCSReqInvalid},
        {"unclosed parenthesis", "(always", errSecCSReqInvalid},
        {"keyword as value", "identifier and", errSecCSReqInvalid},
        {"unknown word", "sometimes", errSecCSReqInvalid},
        {"other anchor", "anchor trusted", errSecCSReqUnsupported},
        {"other certificate", "certificate root[subject.OU] = \"A\"", errSecCSReqUnsupported},
        {"other field", "certificate leaf[subject.CN] = \"A\"", errSecCSReqUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(7, c.text), c.expected);
    }
}

TEST_F(CodeSigning, FindsCodeOnlyByAPidAttribute) {
    useIdentities({{7, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", CodeAnchor::appleGeneric, true}});
    SecCodeRef code = nullptr;
    // Both dictionaries are cut from these arrays with a count of 1: the first takes only the pid
    // entry, the second starts at + 1 and takes only "canonical".
    const void* keys[] = {kSecGuestAttributePid, CFSTR("canonical")};
    // The pid is given as the string "7". It names an existing process, but the value has the
    // wrong type and must be refused, not converted.
    const void* values[] = {CFSTR("7"), kCFBooleanTrue};
    CFDictionaryRef text =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, text, kSecCSDefaultFlags, &code),
              errSecCSInvalidAttributeValues);
    CFRelease(text);
    CFDictionaryRef extra =
        CFDictionaryCreate(kCFAllocatorDefault, keys + 1, values + 1, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, extra, kSecCSDefaultFlags, &code),
              errSecCSUnsupportedGuestAttributes);
    CFRelease(extra);
    CFDictionaryRef attributes = pidAttributes(7);
    EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, attributes, 1, &code), errSecCSInvalidFlags);
    // An ASSERT, since the lines below use the code object and would otherwise work on null.
    ASSERT_EQ(SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &code), errSecSuccess);
    CFRelease(attributes);
    EXPECT_EQ(CFGetTypeID(code), SecCodeGetTypeID());
    // With a null requirement only the code's own state is checked, not who signed it.
    EXPECT_EQ(SecCodeCheckValidity(code, kSecCSDefaultFlags, nullptr), errSecSuccess);
    useIdentities({}); // the process went away
    // The code object is still held here, yet the check fails: validity follows the current world,
    // not what was true when the object was obtained.
    EXPECT_EQ(SecCodeCheckValidity(code, kSecCSDefaultFlags, nullptr), errSecCSGuestInvalid);
    CFRelease(code);
}

TEST_F(CodeSigning, InjectedStatusesAndCallCount) {
    useIdentities({{7, true, "com.ostrel.OstrelRelay", "OSTRELTEAM", CodeAnchor::appleGeneric, true}});
    const std::uint64_t before = testing_::codeSigningCallCount();
    EXPECT_EQ(check(7, requirementText), errSecSuccess);
    // One call for each step of check(): find the code, parse the requirement, check validity.
    EXPECT_EQ(testing_::codeSigningCallCount(), before + 3);
    for (const char* call :
         {"SecCodeCopyGuestWithAttributes", "SecRequirementCreateWithString", "SecCodeCheckValidity"}) {
        SCOPED_TRACE(call);
        // The injected status lasts for a single call. The first check() must hand it back
        // unchanged from whichever step it hit, and the second must succeed again.
        testing_::injectStatus(call, errSecCSUnimplemented, 0, 1);
        EXPECT_EQ(check(7, requirementText), errSecCSUnimplemented);
        EXPECT_EQ(check(7, requirementText), errSecSuccess);
    }
}

TEST_F(CodeSigning, IdentitiesComeFromTheWorldSetting) {
    const auto world = testing_::worldFromJSON(R"({"codeIdentities": [
        {"pid": 42, "signingIdentifier": "com.ostrel.OstrelRelay", "teamIdentifier": "OSTRELTEAM"},
        {"pid": 43, "signed": false, "anchor": "none", "intact": false}]})");
    ASSERT_EQ(world.codeIdentities.size(), 2u);
    EXPECT_EQ(world.codeIdentities[0].pid, 42);
    // The first entry leaves out "signed", "anchor" and "intact", so these expectations fix the
    // defaults. That "intact" defaults to true shows in the successful check at the end.
    EXPECT_EQ(world.codeIdentities[0].anchor, CodeAnchor::appleGeneric);
    EXPECT_TRUE(world.codeIdentities[0].isSigned);
    EXPECT_FALSE(world.codeIdentities[1].isSigned);
    EXPECT_EQ(world.codeIdentities[1].anchor, CodeAnchor::none);
    EXPECT_FALSE(world.codeIdentities[1].intact);
    testing_::setWorld(world);
    EXPECT_EQ(check(42, requirementText), errSecSuccess);
    // An unknown anchor name must throw; falling back to the default would turn a typing error
    // into a valid identity.
    EXPECT_THROW(testing_::worldFromJSON(R"({"codeIdentities": [{"pid": 1, "anchor": "root"}]})"),
                 std::exception);
}

} // namespace
