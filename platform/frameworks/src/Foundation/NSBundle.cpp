/*
 * Turns an Info.plist on disk into the dictionary behind a bundle's key lookups, and finds the
 * bundle the running program belongs to. The main bundle is worked out on first request and kept;
 * a replacement set by tests hides it until it is restored or the world resets. One mutex guards
 * both pointers. Callers receive shared pointers, so a bundle already handed out stays valid after
 * the replacement is dropped.
 */
#include <Foundation/NSBundle.hpp>
#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/World.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened, XML the reader refuses and a root that is not a dictionary all
// give an empty dictionary, so callers cannot tell these cases apart.
NSPropertyListDictionary readInfo(const fs::path& bundle) {
    std::ifstream file(bundle / "Contents" / "Info.plist", std::ios::binary);
    if (!file)
        return {};
    std::stringstream text;
    text << file.rdbuf();
    auto value = NSPropertyListFromXML(text.str());
    if (!value)
        return {};
    if (auto* dictionary = std::any_cast<NSPropertyListDictionary>(&*value))
        return std::move(*dictionary);
    return {};
}

std::shared_ptr<NSBundle> bundleOfRunningProgram() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::make_shared<NSBundle>(fs::current_path().string(), NSPropertyListDictionary{});
    const fs::path folder = executable.parent_path();
    // For /Apps/Demo.app/Contents/MacOS/Demo the folder ends in Contents/MacOS, so the bundle is
    // /Apps/Demo.app. Any other layout uses the executable's own folder, with no info.
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        const fs::path bundle = folder.parent_path().parent_path();
        return std::make_shared<NSBundle>(bundle.string(), readInfo(bundle));
    }
    return std::make_shared<NSBundle>(folder.string(), NSPropertyListDictionary{});
}

struct MainBundle {
    std::mutex mutex;
    std::shared_ptr<NSBundle> bundle;
    std::shared_ptr<NSBundle> replacement; // set by tests
};

MainBundle& mainBundleState() {
    // Allocated once and never freed, so the reset callback's pointer stays valid.
    static MainBundle* state = [] {
        auto* created = new MainBundle;
        ostrel::platform::onWorldReset([created] {
            std::lock_guard lock(created->mutex);
            created->replacement.reset();
        });
        return created;
    }();
    return *state;
}

} // namespace

NSBundle::NSBundle(std::string path, NSPropertyListDictionary info)
    : path_(std::move(path)), info_(std::move(info)) {}

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
    auto& state = mainBundleState();
    std::lock_guard lock(state.mutex);
    if (state.replacement)
        return state.replacement;
    if (!state.bundle)
        state.bundle = bundleOfRunningProgram();
    return state.bundle;
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
    // With an error code, a path that cannot be examined counts as no directory instead of
    // throwing.
    std::error_code error;
    if (!fs::is_directory(path, error))
        return nullptr;
    return std::make_shared<NSBundle>(path, readInfo(path));
}

std::optional<std::string> NSBundle::bundleIdentifier() const {
    const std::any value = objectForInfoDictionaryKey("CFBundleIdentifier");
    if (const auto* text = std::any_cast<std::string>(&value))
        return *text;
    return std::nullopt;
}

std::any NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
    const auto found = info_.find(key);
    return found == info_.end() ? std::any() : found->second;
}

namespace ostrel::platform::testing {

void setMainBundleInfoDictionary(const NSPropertyListDictionary& info) {
    auto& state = mainBundleState();
    // Read before locking: mainBundle() takes the same non-recursive mutex and would deadlock
    // below.
    const std::string path = NSBundle::mainBundle()->bundlePath();
    std::lock_guard lock(state.mutex);
    state.replacement = std::make_shared<NSBundle>(path, info);
}

void restoreMainBundle() {
    auto& state = mainBundleState();
    std::lock_guard lock(state.mutex);
    state.replacement.reset();
}

} // namespace ostrel::platform::testing
