// Sole owner of one CoreFoundation-type reference that lives for a scope:
// released when the owner goes, on every path out of it. The one owner type
// of the deliverables that hold CoreFoundation references.
#pragma once

#include <CoreFoundation/CFBase.h>

namespace ostrel {

template <typename Reference> class CFOwned {
public:
    CFOwned() = default;
    // Takes over a reference the caller owns (from a Create or Copy call).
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

} // namespace ostrel
