// Sole owner of one CoreFoundation-type reference that lives for a scope:
// released when the owner goes, on every path out of it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace ostrel::relay {

template <typename Reference> class CFOwned {
public:
    CFOwned() = default;
    explicit CFOwned(Reference reference) : reference(reference) {}
    ~CFOwned() {
        if (reference != nullptr)
            CFRelease(reference);
    }
    CFOwned(const CFOwned&) = delete;
    CFOwned& operator=(const CFOwned&) = delete;

    Reference get() const { return reference; }
    // For platform calls that return a new reference through a pointer.
    Reference* out() { return &reference; }

private:
    Reference reference = nullptr;
};

} // namespace ostrel::relay
