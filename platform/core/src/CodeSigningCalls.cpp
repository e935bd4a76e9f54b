#include <OstrelPlatform/CodeSigningCalls.hpp>

#include <algorithm>
#include <atomic>

namespace ostrel::platform {
namespace {

struct Watches {
    std::mutex mutex;
    std::vector<CodeSigningWatch*> active;
};

Watches& watches() {
    static Watches* instance = new Watches; // calls may come while statics are destroyed
    return *instance;
}

// Relaxed: only a shortcut that spares every call the lock while nobody
// watches; a watch is registered under the lock before the call it wants.
std::atomic<int> watching{0};

} // namespace

CodeSigningWatch::CodeSigningWatch(std::int32_t pid) : pid_(pid) {
    auto& all = watches();
    std::lock_guard lock(all.mutex);
    all.active.push_back(this);
    watching.fetch_add(1, std::memory_order_relaxed);
}

CodeSigningWatch::~CodeSigningWatch() {
    auto& all = watches();
    std::lock_guard lock(all.mutex);
    std::erase(all.active, this);
    watching.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<CodeSigningCall> CodeSigningWatch::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void CodeSigningWatch::noteCall(std::int32_t pid, const char* function, std::int32_t status) {
    if (watching.load(std::memory_order_relaxed) == 0)
        return;
    auto& all = watches();
    std::lock_guard lock(all.mutex);
    for (CodeSigningWatch* watch : all.active)
        if (pid == 0 || watch->pid_ == pid) {
            std::lock_guard own(watch->mutex_);
            watch->calls_.push_back({function, status});
        }
}

} // namespace ostrel::platform
