/*
 * Keeps the machine's system extensions on disk: one JSON record of them all and one bundle folder
 * per identifier. load() fills the map from the record, callers change it through extensions(),
 * and those changes reach the disk only with save(), which writes the whole map. Installing and
 * removing bundles touches the folders alone, so the caller keeps the map and record in step.
 */
#include "ExtensionStore.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace ostrel::platform::service {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char recordName[] = "extensions.json";

void writeWhole(const fs::path& path, const std::string& text) {
    // Beside the target, so the rename stays within one file system and replaces the old file in a
    // single step.
    const fs::path temporary = path.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
    std::size_t written = 0;
    // A write may take less than it was given: if 4096 of 5000 bytes go out, the next call starts
    // at 4096 with 904 left.
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // Saved first, because close may overwrite errno.
            const int failure = errno;
            ::close(fd);
            throw std::system_error(failure, std::generic_category(), "cannot write " + temporary.string());
        }
        written += static_cast<std::size_t>(count);
    }
    // On disk before the rename makes it the record.
    ::fsync(fd);
    ::close(fd);
    fs::rename(temporary, path);
}

} // namespace

ExtensionStore::ExtensionStore(const MachineRoot& root) : folder_(root.folder / "SystemExtensions") {}

void ExtensionStore::load() {
    fs::create_directories(folder_);
    extensions_.clear();
    std::ifstream file(folder_ / recordName);
    if (!file)
        return;
    // With exceptions off, invalid text gives a discarded value, which is no object and so fails
    // the check below.
    const json record = json::parse(file, nullptr, false);
    // The object test comes first because value() throws on other types. A missing list reads as
    // null and counts as unreadable too.
    if (!record.is_object() || !record.value("extensions", json()).is_array()) {
        // Kept for a person to look at; the machine goes on without it.
        const fs::path kept = folder_ / (std::string(recordName) + ".unreadable");
        // A failed move must not hide the error thrown next. The map is already empty by then, so
        // the store remains usable.
        std::error_code ignored;
        fs::rename(folder_ / recordName, kept, ignored);
        throw std::runtime_error("the record of system extensions was unreadable, kept as " + kept.string());
    }
    for (const auto& entry : record["extensions"]) {
        if (!entry.is_object())
            continue;
        InstalledExtension extension;
        extension.identifier = entry.value("identifier", "");
        extension.bundleVersion = entry.value("bundleVersion", "");
        extension.bundleShortVersion = entry.value("bundleShortVersion", "");
        extension.executable = entry.value("executable", "");
        extension.team = entry.value("team", "");
        // An entry without this key counts as not approved.
        extension.approved = entry.value("approved", false);
        // Both names are needed to locate the program. If an identifier appears twice, the later
        // entry wins.
        if (!extension.identifier.empty() && !extension.executable.empty())
            extensions_[extension.identifier] = extension;
    }
}

void ExtensionStore::save() const {
    json list = json::array();
    for (const auto& [identifier, extension] : extensions_)
        list.push_back({{"identifier", extension.identifier},
                        {"bundleVersion", extension.bundleVersion},
                        {"bundleShortVersion", extension.bundleShortVersion},
                        {"executable", extension.executable},
                        {"team", extension.team},
                        {"approved", extension.approved}});
    fs::create_directories(folder_);
    writeWhole(folder_ / recordName, json{{"extensions", list}}.dump(2) + "\n");
}

fs::path ExtensionStore::bundle(const std::string& identifier) const {
    return folder_ / (identifier + ".systemextension");
}

fs::path ExtensionStore::executable(const InstalledExtension& extension) const {
    return bundle(extension.identifier) / "Contents" / "MacOS" / extension.executable;
}

void ExtensionStore::installBundle(const std::string& identifier, const fs::path& source) const {
    const fs::path target = bundle(identifier);
    const fs::path staging = target.string() + ".new";
    // Clears what an interrupted copy may have left, which would otherwise mix with the new files.
    fs::remove_all(staging);
    // Links inside the bundle stay links instead of becoming copies of what they point to.
    fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path old = target.string() + ".old";
    fs::remove_all(old);
    // A rename cannot replace a folder that has contents, so the installed bundle steps aside
    // first. On a first install there is none.
    if (fs::exists(target))
        fs::rename(target, old);
    fs::rename(staging, target);
    fs::remove_all(old);
}

void ExtensionStore::removeBundle(const std::string& identifier) const {
    std::error_code ignored; // what cannot be removed stays, unused
    fs::remove_all(bundle(identifier), ignored);
}

} // namespace ostrel::platform::service
