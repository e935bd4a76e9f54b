#include <OstrelPlatform/CFRuntime.hpp>

#include <functional>

namespace ostrel::platform {
namespace {
// Relaxed: the count is a statistic read after the threads that changed it
// have been joined or synchronised by the test.
std::atomic<long> liveCFObjects{0};
} // namespace

ReferenceCounted::ReferenceCounted(std::atomic<long>& liveObjects, bool immortal)
    : liveObjects_(liveObjects), immortal_(immortal) {
    if (!immortal_)
        liveObjects_.fetch_add(1, std::memory_order_relaxed);
}

ReferenceCounted::~ReferenceCounted() {
    if (!immortal_)
        liveObjects_.fetch_sub(1, std::memory_order_relaxed);
}

void ReferenceCounted::retain() {
    if (!immortal_)
        references_.fetch_add(1, std::memory_order_relaxed);
}

bool ReferenceCounted::retainUnlessFreed() {
    if (immortal_)
        return true;
    // Relaxed, as in retain: the caller's lookup is ordered by its own lock.
    long count = references_.load(std::memory_order_relaxed);
    while (count > 0) {
        if (references_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void ReferenceCounted::release() {
    if (immortal_)
        return;
    // acq_rel: the thread that frees must see every write made through the
    // other references before they were released.
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

CFObject::CFObject(CFTypeKind kind, bool immortal) : ReferenceCounted(liveCFObjects, immortal), kind_(kind) {}

CFHashCode CFObject::hash() const {
    return std::hash<const void*>{}(this);
}

long CFObject::liveCount() {
    return liveCFObjects.load(std::memory_order_relaxed);
}

namespace testing {
long liveObjectCount() {
    return CFObject::liveCount();
}
} // namespace testing

} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef object) {
    // The platform crashes on a null retain; so does the stand-in, loudly.
    toObject(object)->retain();
    return object;
}

void CFRelease(CFTypeRef object) {
    toObject(object)->release();
}

CFIndex CFGetRetainCount(CFTypeRef object) {
    return toObject(object)->retainCount();
}

CFTypeID CFGetTypeID(CFTypeRef object) {
    return static_cast<CFTypeID>(toObject(object)->kind());
}

Boolean CFEqual(CFTypeRef first, CFTypeRef second) {
    if (first == second)
        return true;
    const CFObject* a = toObject(first);
    const CFObject* b = toObject(second);
    return a->kind() == b->kind() && a->equals(*b);
}

CFHashCode CFHash(CFTypeRef object) {
    return toObject(object)->hash();
}

} // extern "C"
