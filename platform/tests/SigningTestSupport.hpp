// Helpers of the code-signing tests: a temporary folder, signing keys made
// for a test, and byte-level edits of files.
#pragma once

#include <OstrelCodeSignature/CodeSigner.hpp>
#include <OstrelCodeSignature/SigningIdentity.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace signing_test {

namespace fs = std::filesystem;
using ostrel::platform::signing::KeyPairFiles;

class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to
        // be a writable string and holds the real folder's name afterwards.
        std::string pattern = (fs::temp_directory_path() / "ostrel-signing-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("Cannot make a temporary folder");
        path_ = pattern;
    }
    // Removal reports through the error code because an exception leaving a destructor would end
    // the whole test program.
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // The destructor deletes the folder, so a copy would remove it while the first object still
    // used it.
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

// For the name "a" and the team "T" the files are a.pem, a.key, a-T.pem and a-T.key. The anchor is
// made first because the team certificate is issued from its files.
inline TestAuthority makeAuthority(const fs::path& folder, const std::string& name, const std::string& team) {
    TestAuthority authority{{folder / (name + ".pem"), folder / (name + ".key")},
                            {folder / (name + "-" + team + ".pem"), folder / (name + "-" + team + ".key")}};
    ostrel::platform::signing::makeAnchor(authority.anchor, name);
    ostrel::platform::signing::makeTeamCertificate(authority.anchor, team, authority.team);
    return authority;
}

// Takes over the certificate alone; the anchor's key stays where it was. The file name comes from
// the authority's name, so a second authority of the same name replaces the first one.
inline void trust(const fs::path& trustFolder, const TestAuthority& authority) {
    fs::create_directories(trustFolder);
    fs::copy_file(authority.anchor.certificate, trustFolder / authority.anchor.certificate.filename(),
                  fs::copy_options::overwrite_existing);
}

// A file that cannot be opened gives an empty string, not an exception.
inline std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    // Moving the stream lets str() hand over its buffer where the library supports that, instead
    // of copying the bytes.
    return std::move(bytes).str();
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so the bytes are flushed and the file is closed before the
    // function returns.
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
    // In a file of 10 bytes, -1 becomes 9. An offset of -11 becomes -1, which turns into a huge
    // unsigned index that at() below refuses with an exception, as it does 10.
    const auto index =
        static_cast<std::size_t>(offset < 0 ? static_cast<long>(bytes.size()) + offset : offset);
    // The exclusive or changes the byte whatever its value, 0x41 to 0x40 for example, and a second
    // call with the same offset restores it.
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
    // One name serves the CFBundleExecutable entry, the entitlements file and the executable,
    // which have to agree.
    const std::string name = program.filename().string();
    fs::create_directories(bundle / "Contents" / "MacOS");
    // The name and the team go into the XML as they are, so neither may contain characters such as
    // & or <.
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
    // The result is the path of the executable inside the bundle, which can be passed to sign() as
    // the file with the bundle's own path as the last argument. Nothing is signed here.
    return copyExecutable(program, bundle / "Contents" / "MacOS" / name);
}

} // namespace signing_test
