#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/Testing.hpp>
#include <OstrelPlatform/World.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace ostrel::platform {
namespace {

struct Fault {
    std::int32_t status;
    int succeedFirst;
    int remaining; // negative: unlimited
};

struct Faults {
    std::mutex mutex;
    std::unordered_map<std::string, Fault> byCall;
};

Faults& faults() {
    static Faults* instance = new Faults; // outlives every static destructor that may still call in
    return *instance;
}

// Any fault at all: lets the common path skip the lock. Release on every
// store, acquire on the load, so a caller that sees a fault also sees its entry.
std::atomic<bool> anyFault{false};

// The world's setting may name faults, and loading the world adds them; so
// before the first question about faults, the world is loaded. Once per
// process; the guard of the static makes the faults it added visible here.
void readWorldSettingOnce() {
    static const bool read = (world(), true);
    (void)read;
}

} // namespace

std::int32_t injectedStatus(std::string_view call, std::string_view selector) {
    readWorldSettingOnce();
    if (!anyFault.load(std::memory_order_acquire))
        return 0;
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    auto match = f.byCall.end();
    if (!selector.empty())
        match = f.byCall.find(std::string(call) + ":" + std::string(selector));
    if (match == f.byCall.end())
        match = f.byCall.find(std::string(call));
    if (match == f.byCall.end())
        return 0;
    Fault& fault = match->second;
    if (fault.succeedFirst > 0) {
        --fault.succeedFirst;
        return 0;
    }
    if (fault.remaining == 0)
        return 0;
    if (fault.remaining > 0)
        --fault.remaining;
    return fault.status;
}

void addFault(const std::string& call, std::int32_t status, int afterCalls, int times) {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    f.byCall[call] = Fault{status, afterCalls, times};
    anyFault.store(true, std::memory_order_release);
}

namespace testing {

void injectStatus(const std::string& call, std::int32_t status, int afterCalls, int times) {
    // A fault of the setting's for the same call must not replace this one later.
    readWorldSettingOnce();
    addFault(call, status, afterCalls, times);
}

void clearFaults() {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    f.byCall.clear();
    anyFault.store(false, std::memory_order_release);
}

} // namespace testing
} // namespace ostrel::platform
