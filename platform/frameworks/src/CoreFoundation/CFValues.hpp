// The value classes behind CoreFoundation's references. Shared by the
// CoreFoundation sources only.
#pragma once

#include <OstrelPlatform/CFRuntime.hpp>

#include <array>
#include <string>
#include <vector>

namespace ostrel::platform {

// Equality and hash both use the UTF-8 bytes, so they agree. No Unicode normalisation takes place:
// a precomposed letter and its decomposed form differ.
class CFStringObject final : public CFObject {
public:
    explicit CFStringObject(std::string utf8, bool immortal = false)
        : CFObject(CFTypeKind::string, immortal), text(std::move(utf8)) {}
    bool equals(const CFObject& other) const override {
        return text == static_cast<const CFStringObject&>(other).text;
    }
    CFHashCode hash() const override { return std::hash<std::string>{}(text); }
    // Being const also keeps pointers from CFStringGetCStringPtr steady for the object's lifetime.
    const std::string text; // valid UTF-8
};

class CFNumberObject final : public CFObject {
public:
    // The caller fills the field that isFloat selects; the type is remembered for CFNumberGetType
    // and does not limit the stored range.
    CFNumberObject(CFNumberType declared, bool isFloat, std::int64_t integer, double real)
        : CFObject(CFTypeKind::number), type(declared), floating(isFloat), integerValue(integer),
          realValue(real) {}
    bool equals(const CFObject& other) const override;
    CFHashCode hash() const override;
    const CFNumberType type;
    const bool floating;
    const std::int64_t integerValue;
    const double realValue;
};

class CFBooleanObject final : public CFObject {
public:
    // Immortal without exception, which lets the two instances be static objects.
    explicit CFBooleanObject(bool v) : CFObject(CFTypeKind::boolean, true), value(v) {}
    const bool value;
};

// Each pair in entries holds one reference to its key and one to its value, released by the
// destructor. Code that edits entries directly must keep that balance and keep keys unique.
class CFDictionaryObject final : public CFObject {
public:
    CFDictionaryObject() : CFObject(CFTypeKind::dictionary) {}
    ~CFDictionaryObject() override;
    bool equals(const CFObject& other) const override;
    // Equality ignores order, so the hash must too. The count satisfies that, at the price of
    // collisions between dictionaries of equal size.
    CFHashCode hash() const override { return entries.size(); }
    // Insertion-ordered; dictionaries here hold a handful of entries.
    std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
    bool isMutable = false;
    std::pair<CFTypeRef, CFTypeRef>* find(CFTypeRef key);
};

class CFArrayObject final : public CFObject {
public:
    CFArrayObject() : CFObject(CFTypeKind::array) {}
    ~CFArrayObject() override;
    bool equals(const CFObject& other) const override;
    // One owned reference per element; the same object may appear several times, retained once for
    // each.
    std::vector<CFTypeRef> values;
};

class CFDataObject final : public CFObject {
public:
    explicit CFDataObject(std::vector<UInt8> b) : CFObject(CFTypeKind::data), bytes(std::move(b)) {}
    bool equals(const CFObject& other) const override {
        return bytes == static_cast<const CFDataObject&>(other).bytes;
    }
    // CFDataGetBytePtr exposes this storage, so it must not change or move while the object lives.
    const std::vector<UInt8> bytes;
};

class CFUUIDObject final : public CFObject {
public:
    CFUUIDObject(std::array<UInt8, 16> b, bool immortal = false)
        : CFObject(CFTypeKind::uuid, immortal), bytes(b) {}
    bool equals(const CFObject& other) const override {
        return bytes == static_cast<const CFUUIDObject&>(other).bytes;
    }
    CFHashCode hash() const override;
    const std::array<UInt8, 16> bytes;
};

} // namespace ostrel::platform
