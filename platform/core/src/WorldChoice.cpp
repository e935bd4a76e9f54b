/*
 * Keeps the process-wide choice of WorldKind, plus the root folder that belongs to the machine
 * kind. The first query settles it from the environment unless joinMachine or a testing function
 * has already chosen; these may also replace a settled choice later. Kind and root change under
 * one mutex, which callers of the helpers ending in Locked must already hold, while worldKind
 * reads a settled kind without locking.
 */
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/WorldChoice.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace ostrel::platform {
namespace {

constexpr int undecided = -1;

struct Choice {
    std::mutex mutex;
    // Read without the lock on every platform call; the root only changes
    // together with it, under the lock.
    std::atomic<int> kind{undecided};
    std::filesystem::path root;
};

Choice& choice() {
    static Choice* instance = new Choice; // static destructors may still make platform calls
    return *instance;
}

bool settingGiven(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

void decideLocked(Choice& c) {
    if (c.kind.load(std::memory_order_relaxed) != undecided)
        return;
    // The root wins when both variables are set. OSTREL_PLATFORM_WORLD only has to be non-empty,
    // so even "0" selects inProcess.
    if (settingGiven("OSTREL_PLATFORM_ROOT")) {
        c.root = std::filesystem::absolute(std::getenv("OSTREL_PLATFORM_ROOT"));
        c.kind.store(int(WorldKind::machine), std::memory_order_release);
    } else if (settingGiven("OSTREL_PLATFORM_WORLD")) {
        c.kind.store(int(WorldKind::inProcess), std::memory_order_release);
    } else {
        c.kind.store(int(WorldKind::none), std::memory_order_release);
    }
}

void chooseLocked(Choice& c, WorldKind kind, std::filesystem::path root = {}) {
    c.root = std::move(root);
    c.kind.store(int(kind), std::memory_order_release);
}

} // namespace

WorldKind worldKind() {
    auto& c = choice();
    const int kind = c.kind.load(std::memory_order_acquire);
    if (kind != undecided)
        return WorldKind(kind);
    std::lock_guard lock(c.mutex);
    decideLocked(c);
    return WorldKind(c.kind.load(std::memory_order_relaxed));
}

std::optional<std::filesystem::path> machineRootFolder() {
    // Must come before the lock below, since worldKind may take the same non-recursive mutex.
    if (worldKind() != WorldKind::machine)
        return std::nullopt;
    auto& c = choice();
    std::lock_guard lock(c.mutex);
    // Another thread may have switched worlds between the first check and the lock, so the kind is
    // tested again beside the root it belongs to.
    if (WorldKind(c.kind.load(std::memory_order_relaxed)) != WorldKind::machine)
        return std::nullopt;
    return c.root;
}

void joinMachine(const std::filesystem::path& root) {
    // Absolute, so that the folder still holds after a change of working directory, here or in a
    // child process that inherits the variable.
    const auto folder = std::filesystem::absolute(root);
    ::setenv("OSTREL_PLATFORM_ROOT", folder.c_str(), 1);
    auto& c = choice();
    std::lock_guard lock(c.mutex);
    chooseLocked(c, WorldKind::machine, folder);
}

namespace testing {

void useInProcessWorld() {
    auto& c = choice();
    std::lock_guard lock(c.mutex);
    chooseLocked(c, WorldKind::inProcess);
}

void enterMachine(const std::filesystem::path& root) {
    joinMachine(root);
}

void leaveMachine() {
    ::unsetenv("OSTREL_PLATFORM_ROOT");
    useInProcessWorld();
}

} // namespace testing

// Only a choice of none gives way; a machine, joined or found in the environment, stays.
void inProcessWorldAskedFor() {
    auto& c = choice();
    std::lock_guard lock(c.mutex);
    decideLocked(c);
    if (WorldKind(c.kind.load(std::memory_order_relaxed)) == WorldKind::none)
        chooseLocked(c, WorldKind::inProcess);
}
} // namespace ostrel::platform
