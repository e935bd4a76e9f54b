// The object model behind every CoreFoundation-type reference of the
// platform: an intrusive, thread-safe reference count and a live-object
// count, so tests can assert that a run released everything it created.
// Dispatch objects share the reference count and keep a live count of their
// own.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace ostrel::platform {

enum class CFTypeKind : CFTypeID {
    string = 1,
    number,
    boolean,
    dictionary,
    array,
    uuid,
    data,
    // Other frameworks' types start here.
    formatDescription = 100,
    sampleBuffer,
    simpleQueue,
    clock,
    audioUnit,
    pixelBuffer = 200,
    pixelBufferPool,
    code = 300,
    requirement,
    runLoop = 400,
};

// An object freed when its last reference goes, counted among the live
// objects of its family (`liveObjects`) while it exists. Immortal objects
// (constants, the main queue) are neither freed nor counted.
//
// Threads: retain and release may be called from any thread.
class ReferenceCounted {
public:
    ReferenceCounted(std::atomic<long>& liveObjects, bool immortal);
    virtual ~ReferenceCounted();
    ReferenceCounted(const ReferenceCounted&) = delete;
    ReferenceCounted& operator=(const ReferenceCounted&) = delete;

    void retain();
    // Adds a reference unless the last one is already gone (the object is
    // being freed); for lookups that do not hold a reference of their own.
    bool retainUnlessFreed();
    // Frees the object when the last reference goes.
    void release();
    long retainCount() const { return references_.load(std::memory_order_relaxed); }

private:
    // Relaxed increments suffice: a new reference is made from an existing one.
    std::atomic<long> references_{1};
    std::atomic<long>& liveObjects_;
    const bool immortal_;
};

class CFObject : public ReferenceCounted {
public:
    explicit CFObject(CFTypeKind kind, bool immortal = false);

    CFTypeKind kind() const { return kind_; }

    virtual bool equals(const CFObject& other) const { return this == &other; }
    virtual CFHashCode hash() const;

    static long liveCount();

private:
    CFTypeKind kind_;
};

inline CFObject* toObject(CFTypeRef reference) {
    return const_cast<CFObject*>(static_cast<const CFObject*>(reference));
}

template <class T> T* cast(CFTypeRef reference, CFTypeKind kind) {
    if (reference == nullptr || toObject(reference)->kind() != kind)
        return nullptr;
    return static_cast<T*>(toObject(reference));
}

// The UTF-8 text of a CFString; nothing for null or another type.
std::optional<std::string> utf8Text(CFTypeRef text);

} // namespace ostrel::platform
