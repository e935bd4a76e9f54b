// What the machine remembers of its system extensions, kept in
// <root>/SystemExtensions/: the installed bundles (<identifier>.systemextension,
// copied from the application that activated them) and extensions.json, the
// record of each one's version, team and approval. The record is replaced
// whole (written to a temporary file, then renamed over the old one), so a
// service killed while writing it leaves the previous record.
//
// Threads: the service's loop thread only.
#pragma once

#include <OstrelPlatformService/MachineRoot.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace ostrel::platform::service {

struct InstalledExtension {
    std::string identifier;
    std::string bundleVersion;      // CFBundleVersion
    std::string bundleShortVersion; // CFBundleShortVersionString
    std::string executable;         // CFBundleExecutable
    std::string team;
    bool approved = false;
};

class ExtensionStore {
public:
    explicit ExtensionStore(const MachineRoot& root);

    // Reads the record; a missing one is an empty machine. One that is
    // there but unreadable is moved aside and reported by throwing.
    void load();
    void save() const;

    std::map<std::string, InstalledExtension>& extensions() { return extensions_; }
    std::filesystem::path folder() const { return folder_; }
    std::filesystem::path bundle(const std::string& identifier) const;
    std::filesystem::path executable(const InstalledExtension& extension) const;
    // Copies `source` to the installed place of `identifier`, replacing what
    // was there only once the copy is complete.
    void installBundle(const std::string& identifier, const std::filesystem::path& source) const;
    void removeBundle(const std::string& identifier) const;

private:
    std::filesystem::path folder_;
    std::map<std::string, InstalledExtension> extensions_;
};

} // namespace ostrel::platform::service
