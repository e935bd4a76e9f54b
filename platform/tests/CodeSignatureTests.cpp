/*
 * Signs copies of a small program and checks what verification says about them, first through the
 * library and then through the command line tool. The fixture makes a fresh authority for each
 * test and puts its anchor in a trust folder, and verification reads that folder. Most tests
 * follow one path: copy the program, sign it, change the file, bundle or signer, and compare the
 * status. Two results are kept apart throughout: whether a signature is valid, and whether its
 * signer leads to a trusted anchor.
 */
#include "SigningTestSupport.hpp"

#include <OstrelCodeSignature/CodeVerifier.hpp>
#include <OstrelCodeSignature/SignatureTrailer.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>

using namespace signing_test;
namespace signing = ostrel::platform::signing;

namespace {

constexpr char identifier[] = "com.ostrel.OstrelRelay";
// Ten characters, as the tool demands of a team. The bundle test overwrites it in place with
// another name of ten.
constexpr char team[] = "OSTRELTEAM";

// Each test gets its own folder, keys and trust, so nothing carries over between tests. The folder
// is declared before the authority and so outlives it.
class CodeSignature : public ::testing::Test {
public: // the rows of case tables reach the fixture
    void SetUp() override {
        authority = makeAuthority(folder.path() / "keys", "Trusted Anchor", team);
        trust(trustFolder(), authority);
    }

    fs::path trustFolder() const { return folder.path() / "Trust"; }
    // Copies the unsigned program again on every call. A test that goes on working with one file
    // must keep the returned path, since a second call with the same name makes a new copy there.
    fs::path program(const std::string& name = "program") const {
        return copyExecutable(SIGNING_TEST_PROGRAM, folder.path() / "bin" / name);
    }
    // Without a bundle the file is judged as code on its own. With one it is judged as that
    // bundle's main executable, which is the stricter reading.
    signing::CodeVerification verify(const fs::path& file,
                                     std::optional<fs::path> bundle = std::nullopt) const {
        return signing::verifyCodeFile(file, {trustFolder(), std::move(bundle)});
    }

    TemporaryFolder folder;
    TestAuthority authority;
};

// Runs a program and returns the first line it writes.
std::string firstLineOf(const fs::path& program) {
    // The echo gives the program one empty line and then the end of its input, so a program that
    // reads its input is not left waiting. The path is quoted for the shell and must not contain a
    // single quote.
    const std::string command = "echo | '" + program.string() + "'";
    FILE* output = popen(command.c_str(), "r");
    char line[64] = {};
    const bool read = output != nullptr && std::fgets(line, sizeof line, output) != nullptr;
    if (output != nullptr)
        pclose(output);
    // The line keeps its newline, hence the "ready\n" compared below. A program that cannot run or
    // prints nothing gives an empty string.
    return read ? line : "";
}

TEST_F(CodeSignature, VerifiesWhatWasSignedAndRefusesEveryChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const CodeSignature& test)> prepare;
        OSStatus expected;
        // Expected value of valid and anchored together; a signature can be valid without being
        // anchored, as the last row shows.
        bool anchored;
    };
    // The rows walk through a signed file from front to back: the image, the code directory, the
    // signature and the footer that ends the file. Damage to the first three gives a failed
    // signature, while damage to the footer changes how the file is recognised at all.
    const Case cases[] = {
        {"signed by the trusted team",
         [](const fs::path& file, const CodeSignature& test) { sign(file, identifier, test.authority.team); },
         errSecSuccess, true},
        {"unsigned", [](const fs::path&, const CodeSignature&) {}, errSecCSUnsigned, false},
        {"first byte of the image changed",
         [](const fs::path& file, const CodeSignature& test) {
             sign(file, identifier, test.authority.team);
             flipByte(file, 0);
         },
         errSecCSSignatureFailed, false},
        {"last byte of the image changed",
         [](const fs::path& file, const CodeSignature& test) {
             // Measured before signing, because signing appends to the file. For an image of 1000
             // bytes the byte changed is 999, the last one before the trailer.
             const auto imageSize = static_cast<long>(fs::file_size(file));
             sign(file, identifier, test.authority.team);
             flipByte(file, imageSize - 1);
         },
         errSecCSSignatureFailed, false},
        {"a byte of the code directory changed",
         [](const fs::path& file, const CodeSignature& test) {
             const auto imageSize = static_cast<long>(fs::file_size(file));
             sign(file, identifier, test.authority.team);
             // The image's old size is where the appended data begins, so this lands 20 bytes into
             // it.
             flipByte(file, imageSize + 20);
         },
         errSecCSSignatureFailed, false},
        {"the signature's last byte changed",
         [](const fs::path& file, const CodeSignature& test) {
             sign(file, identifier, test.authority.team);
             // A negative offset counts back from the end of the file. Skipping the footer's size
             // and one more byte reaches the last byte before the footer.
             flipByte(file, -static_cast<long>(signing::signatureFooterSize) - 1);
         },
         errSecCSSignatureFailed, false},
        {"bytes appended after the signature",
         [](const fs::path& file, const CodeSignature& test) {
             sign(file, identifier, test.authority.team);
             // The footer is looked for at the very end of the file. Once other bytes follow it,
             // no trailer is found and the file counts as unsigned, not as damaged.
             writeFile(file, readFile(file) + "appended");
         },
         errSecCSUnsigned, false},
        {"footer lengths beyond the file",
         [](const fs::path& file, const CodeSignature& test) {
             sign(file, identifier, test.authority.team);
             std::string bytes = readFile(file);
             // The footer is still recognised but now claims a signature far longer than the file.
             // Verification has to report that as invalid instead of reading out of range.
             bytes[bytes.size() - 1] = '\x7f'; // the signature length's top byte
             writeFile(file, bytes);
         },
         errSecCSSignatureInvalid, false},
        {"signed under an untrusted anchor",
         [](const fs::path& file, const CodeSignature& test) {
             // The stranger uses the same team name under an anchor of its own. The signature is
             // valid, yet the name alone earns no trust.
             const TestAuthority stranger = makeAuthority(test.folder.path() / "stranger", "Stranger", team);
             sign(file, identifier, stranger.team);
         },
         errSecSuccess, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh unsigned copy for every row, so the damage done by one row does not reach the
        // next.
        const fs::path file = program();
        row.prepare(file, *this);
        const signing::CodeVerification result = verify(file);
        EXPECT_EQ(result.status, row.expected);
        // A damaged file must never count as anchored, so the two flags are compared as one. The
        // identifier and team below are checked for valid results alone.
        EXPECT_EQ(result.valid() && result.anchored, row.anchored);
        if (result.valid()) {
            EXPECT_EQ(result.directory.identifier, identifier);
            EXPECT_EQ(result.teamIdentifier, team);
        }
    }
}

TEST_F(CodeSignature, SigningAgainReplacesTheSignature) {
    const fs::path file = program();
    // Read before the first signing, so it holds the bare image that two signings must leave
    // unchanged.
    const std::string image = readFile(file);
    sign(file, identifier, authority.team);
    sign(file, "com.ostrel.Other", authority.team);

    const std::string bytes = readFile(file);
    EXPECT_EQ(signing::findSignatureTrailer(bytes).image, image) << "one trailer after the image, not two";
    const signing::CodeVerification result = verify(file);
    EXPECT_EQ(result.status, errSecSuccess);
    EXPECT_EQ(result.directory.identifier, "com.ostrel.Other");
    // The signed length covers the image alone. Had the second signing taken the first trailer for
    // code, this would be larger.
    EXPECT_EQ(result.directory.codeLength, image.size());
}

TEST_F(CodeSignature, ACopyKeepsItsSignatureAndStillRuns) {
    const fs::path file = program();
    sign(file, identifier, authority.team);
    const fs::path copy = folder.path() / "elsewhere" / "copy";
    fs::create_directories(copy.parent_path());
    fs::copy_file(file, copy);

    EXPECT_EQ(verify(copy).status, errSecSuccess);
    // The signature sits behind the image, where it does not keep the program from starting.
    EXPECT_EQ(firstLineOf(copy), "ready\n");
    // Compared with the program before signing: neither the signing nor the copy may lose the
    // permission to execute.
    EXPECT_EQ(fs::status(copy).permissions(), fs::status(SIGNING_TEST_PROGRAM).permissions());
}

TEST_F(CodeSignature, ABundleSealsItsInfoFileAndEntitlements) {
    struct Case {
        const char* name;
        // The executable is passed by reference so that a row which moves or copies it can point
        // the check at the new place.
        std::function<void(const fs::path& bundle, fs::path& executable)> change;
        OSStatus expected;
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&, fs::path&) {}, errSecSuccess},
        {"info file edited",
         [](const fs::path& bundle, fs::path&) {
             const fs::path info = bundle / "Contents" / "Info.plist";
             std::string text = readFile(info);
             // Both names have ten characters, so the file keeps its length and nothing but its
             // content can give the change away. The search must find the team, as replace throws
             // when given a position beyond the text.
             text.replace(text.find(team), 10, "OTHERTEAM1");
             writeFile(info, text);
         },
         errSecCSInfoPlistFailed},
        {"info file removed",
         [](const fs::path& bundle, fs::path&) { fs::remove(bundle / "Contents" / "Info.plist"); },
         errSecCSInfoPlistFailed},
        {"entitlements edited",
         [](const fs::path& bundle, fs::path&) {
             const fs::path entitlements = bundle / "Contents" / "program.entitlements";
             // One trailing space is enough: the seal covers the file's bytes, not what they mean.
             writeFile(entitlements, readFile(entitlements) + " ");
         },
         errSecCSBadResource},
        {"executable moved out of its bundle",
         [](const fs::path& bundle, fs::path& executable) {
             const fs::path moved = bundle.parent_path() / "loose";
             // Outside the bundle the executable still has its signature, but the files it seals
             // can no longer be found beside it. That is a different status from finding them
             // changed.
             fs::rename(executable, moved);
             executable = moved;
         },
         errSecCSResourcesNotFound},
        {"whole bundle copied elsewhere",
         [](const fs::path& bundle, fs::path& executable) {
             // The copy has another folder name and still verifies, so the seal depends on the
             // contents of the bundle and not on where it lies.
             const fs::path copy = bundle.parent_path() / "Copy.systemextension";
             fs::copy(bundle, copy, fs::copy_options::recursive);
             executable = copy / "Contents" / "MacOS" / "program";
         },
         errSecSuccess},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A folder per row, because the rows leave moved files and copies next to the bundle.
        TemporaryFolder place;
        const fs::path bundle = place.path() / "com.ostrel.camera.systemextension";
        fs::path executable = makeBundle(bundle, program(), team);
        // Passing the bundle is what makes the signature seal the info file and the entitlements.
        // The next test leaves it out to show the difference.
        sign(executable, "com.ostrel.camera", authority.team, bundle);
        row.change(bundle, executable);
        EXPECT_EQ(verify(executable).status, row.expected);
    }
}

TEST_F(CodeSignature, ABundleExecutableMustSealItsInfoFile) {
    const fs::path bundle = folder.path() / "com.ostrel.camera.systemextension";
    const fs::path executable = makeBundle(bundle, program(), team);
    // Signed without naming the bundle, so the signature says nothing about the info file beside
    // it. The same file then gives two answers, depending on whether the caller asks about it as a
    // bundle's main executable.
    sign(executable, "com.ostrel.camera", authority.team);

    EXPECT_EQ(verify(executable).status, errSecSuccess) << "as nested code of no bundle";
    EXPECT_EQ(verify(executable, bundle).status, errSecCSResourcesNotSealed)
        << "as the bundle's main executable";
}

TEST_F(CodeSignature, RefusesToSignWithUnfitKeys) {
    const fs::path file = program();
    const std::string before = readFile(file);
    // Same team name, different keys: the first row pairs this key with the fixture's certificate,
    // so the mismatch lies in the key and not in the team.
    const TestAuthority other = makeAuthority(folder.path() / "other", "Other", team);
    struct Case {
        const char* name;
        signing::SigningRequest request;
        const char* message;
    };
    // Each request holds the file, identifier, certificate, key and bundle, in that order, and
    // differs from a good one in a single respect. The second row signs with the anchor's own
    // pair, which match each other but belong to no team.
    const Case cases[] = {
        {"key of another certificate",
         {file, identifier, authority.team.certificate, other.team.key, {}},
         "is not the key of"},
        {"certificate without a team",
         {file, identifier, authority.anchor.certificate, authority.anchor.key, {}},
         "names no team"},
        {"empty identifier",
         {file, "", authority.team.certificate, authority.team.key, {}},
         "identifier is empty"},
        {"bundle without an info file",
         {file, identifier, authority.team.certificate, authority.team.key, folder.path() / "NotABundle"},
         "is not a bundle"},
    };
    // The folder has a Contents directory but no info file, so the last row fails for the missing
    // file and not for a missing folder.
    fs::create_directories(folder.path() / "NotABundle" / "Contents");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            signing::signCode(row.request);
            ADD_FAILURE() << "signed";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
        }
        // Checked after each refusal: a signer that began writing before it had checked its keys
        // would leave a half-changed program behind.
        EXPECT_EQ(readFile(file), before) << "the file is left as it was";
    }
}

// ---- The signing tool -----------------------------------------------------

struct ToolRun {
    // Stays -1 when the tool could not be started or was ended by a signal, so it cannot be
    // mistaken for a real exit code.
    int exitCode = -1;
    std::string output;
};

// The arguments go through the shell as written, so callers must quote every path. Standard error
// is merged into the output, which lets the tests look for error messages and results in one text.
ToolRun runTool(const std::string& arguments) {
    const std::string command = std::string("'") + OSTREL_CODESIGN_TOOL + "' " + arguments + " 2>&1";
    ToolRun run;
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr)
        return run;
    char buffer[512];
    // Reads at most 511 characters at a time; longer lines come in pieces and are joined by the
    // append.
    while (std::fgets(buffer, sizeof buffer, output) != nullptr)
        run.output += buffer;
    const int status = pclose(output);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Wraps a path in single quotes so that spaces and dollar signs reach the tool unchanged. A single
// quote inside the path would end the quoting early.
std::string quoted(const fs::path& path) {
    // Appended rather than "'" + text: GCC 12 at -O3 warns falsely (-Wrestrict) on that form.
    std::string text(1, '\'');
    text.append(path.string());
    text.push_back('\'');
    return text;
}

TEST_F(CodeSignature, ToolMakesKeysOnceAndKeepsThem) {
    const fs::path keys = folder.path() / "tool";
    const std::string anchor = "make-anchor --if-missing --certificate " + quoted(keys / "anchor.pem") +
                               " --key " + quoted(keys / "anchor.key");
    const std::string teamArguments = "make-team --if-missing --anchor-cert " + quoted(keys / "anchor.pem") +
                                      " --anchor-key " + quoted(keys / "anchor.key") + " --team " + team +
                                      " --certificate " + quoted(keys / "team.pem") + " --key " +
                                      quoted(keys / "team.key");
    // The anchor comes first, since the team certificate is issued with its certificate and key.
    ASSERT_EQ(runTool(anchor).exitCode, 0);
    ASSERT_EQ(runTool(teamArguments).exitCode, 0);
    const std::string anchorCertificate = readFile(keys / "anchor.pem");
    const std::string teamCertificate = readFile(keys / "team.pem");

    // With --if-missing, running the same command again must leave the files alone, so a build can
    // repeat it without making earlier signatures worthless. The certificates are compared byte
    // for byte below.
    const ToolRun again = runTool(anchor);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.output, "") << "nothing made, nothing printed";
    EXPECT_EQ(runTool(teamArguments).exitCode, 0);
    EXPECT_EQ(readFile(keys / "anchor.pem"), anchorCertificate);
    EXPECT_EQ(readFile(keys / "team.pem"), teamCertificate);
    // Private keys may be read and written by their owner alone, mode 0600. The mask leaves out
    // special bits such as set-user-ID.
    for (const char* key : {"anchor.key", "team.key"})
        EXPECT_EQ(fs::status(keys / key).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << key;

    // A new anchor no longer issued the team certificate: it is made again.
    fs::remove(keys / "anchor.pem");
    // The certificate alone was removed, and that is enough for the pair to count as missing. The
    // team files all still exist at this point, so the next command cannot go by their presence:
    // it has to notice that their issuer has changed.
    ASSERT_EQ(runTool(anchor).exitCode, 0);
    ASSERT_EQ(runTool(teamArguments).exitCode, 0);
    EXPECT_NE(readFile(keys / "team.pem"), teamCertificate);
    // The new certificate still names the same team, so what was signed for that team keeps its
    // name after a renewal.
    EXPECT_EQ(signing::teamIdentifierOf(keys / "team.pem"), team);
}

TEST_F(CodeSignature, ToolSignsAndVerifies) {
    const fs::path file = program();
    const ToolRun signing = runTool("sign --identifier " + std::string(identifier) + " --team-cert " +
                                    quoted(authority.team.certificate) + " --team-key " +
                                    quoted(authority.team.key) + " " + quoted(file));
    ASSERT_EQ(signing.exitCode, 0) << signing.output;

    const ToolRun trusted = runTool("verify --anchors " + quoted(trustFolder()) + " " + quoted(file));
    EXPECT_EQ(trusted.exitCode, 0) << trusted.output;
    // The authority lines show the chain from the signer up to the anchor, and the anchor line
    // tells whether that chain ends in the given folder.
    for (const std::string line : {"Identifier=com.ostrel.OstrelRelay\n", "TeamIdentifier=OSTRELTEAM\n",
                                   "Authority=Ostrel Developer: OSTRELTEAM\n", "Authority=Trusted Anchor\n",
                                   "Anchor=trusted\n", ": valid on disk\n"})
        EXPECT_NE(trusted.output.find(line), std::string::npos) << line << trusted.output;

    // The shell joins the quoted path and the text after it into one argument. No trusted anchor
    // is found there, yet the exit code is 0: it speaks for the signature alone, and a script that
    // cares about trust must read the Anchor line.
    const ToolRun untrusted =
        runTool("verify --anchors " + quoted(folder.path() / "keys") + "/nothing " + quoted(file));
    EXPECT_EQ(untrusted.exitCode, 0) << "valid, though not anchored";
    EXPECT_NE(untrusted.output.find("Anchor=not trusted\n"), std::string::npos) << untrusted.output;

    // Byte 100 lies within the program's image, so the file no longer matches its signature and
    // the exit code becomes 1.
    flipByte(file, 100);
    const ToolRun damaged = runTool("verify --anchors " + quoted(trustFolder()) + " " + quoted(file));
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_NE(damaged.output.find(": invalid signature (code or signature have been modified)\n"),
              std::string::npos)
        << damaged.output;

    // Another file name, so the signed and damaged program above stays as it is. An unsigned file
    // also exits with 1, and the message and status are what tell it from a damaged one.
    const ToolRun unsignedFile = runTool("verify " + quoted(program("plain")));
    EXPECT_EQ(unsignedFile.exitCode, 1);
    EXPECT_NE(unsignedFile.output.find(": code object is not signed at all\n"), std::string::npos)
        << unsignedFile.output;
    EXPECT_NE(unsignedFile.output.find("Status=-67062 (errSecCSUnsigned)\n"), std::string::npos)
        << unsignedFile.output;
}

// The anchor's word is for code only when the signer's certificate says it
// is for signing code: a certificate the same anchor issued for another use
// signs a valid signature that chains to no trusted anchor.
TEST_F(CodeSignature, ToolTrustsOnlyASignerIssuedForSigningCode) {
    struct Case {
        const char* name;
        const char* extendedKeyUsage;
        bool trusted;
    };
    const Case cases[] = {
        {"issued for signing code", "codeSigning", true},
        {"issued for servers and clients", "serverAuth,clientAuth", false},
        {"issued with no extended key usage", "", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Names the key files and the program after the usage, as in signer-codeSigning, so the
        // rows do not overwrite one another.
        const std::string name =
            std::string("signer-") + (*row.extendedKeyUsage ? row.extendedKeyUsage : "none");
        // The issuer and the team are the same in every row, which leaves the extended key usage
        // as the one thing that can change the answer.
        const KeyPairFiles signer =
            issueCertificate(authority.anchor, team, row.extendedKeyUsage, folder.path() / "issued", name);
        const fs::path file = program(name);
        const ToolRun signing =
            runTool("sign --identifier " + std::string(identifier) + " --team-cert " +
                    quoted(signer.certificate) + " --team-key " + quoted(signer.key) + " " + quoted(file));
        ASSERT_EQ(signing.exitCode, 0) << signing.output;

        const ToolRun verified = runTool("verify --anchors " + quoted(trustFolder()) + " " + quoted(file));
        EXPECT_EQ(verified.exitCode, 0) << "the signature itself is valid: " << verified.output;
        EXPECT_NE(verified.output.find(row.trusted ? "Anchor=trusted\n" : "Anchor=not trusted\n"),
                  std::string::npos)
            << verified.output;
        // The anchor's name must appear exactly when it is trusted. A signer issued for another
        // use must not be shown under that anchor, although the anchor did issue its certificate.
        EXPECT_EQ(verified.output.find("Authority=Trusted Anchor\n") != std::string::npos, row.trusted)
            << verified.output;
    }
}

TEST_F(CodeSignature, ToolReportsBadArgumentsAndMissingFiles) {
    // Any failing code will do here; the cases below expect exactly 1 together with a message.
    EXPECT_NE(runTool("sign " + quoted(program())).exitCode, 0) << "no identifier or keys";
    const ToolRun missing =
        runTool("sign --identifier x --team-cert " + quoted(folder.path() / "absent.pem") + " --team-key " +
                quoted(authority.team.key) + " " + quoted(program()));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("OstrelCodeSign: Cannot read "), std::string::npos) << missing.output;
    // None of the files a to d is made by this test. The complaint is about the team all the same,
    // so its name is checked before a missing file can end the run.
    const ToolRun badTeam =
        runTool("make-team --anchor-cert a --anchor-key b --team lower --certificate c --key d");
    EXPECT_EQ(badTeam.exitCode, 1);
    EXPECT_NE(badTeam.output.find("ten upper-case letters or digits"), std::string::npos) << badTeam.output;
}

} // namespace
