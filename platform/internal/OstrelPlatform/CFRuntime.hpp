// The object model behind every CoreFoundation-type reference of the
// platform: an intrusive, thread-safe reference count and a live-object
// count, so tests can assert that a run released everything it created.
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

class CFObject {
public:
    explicit CFObject(CFTypeKind kind, bool immortal = false);
    virtual ~CFObject();
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;

    CFTypeKind kind() const { return kind_; }
    void retain();
    // Frees the object when the last reference goes.
    void release();
    long retainCount() const { return references_.load(std::memory_order_relaxed); }

    virtual bool equals(const CFObject& other) const { return this == &other; }
    virtual CFHashCode hash() const;

    static long liveCount();

private:
    // Relaxed increments suffice: a new reference is made from an existing one.
    std::atomic<long> references_{1};
    CFTypeKind kind_;
    bool immortal_;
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
