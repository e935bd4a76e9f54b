/*
 * Implements UUIDs as 16 bytes in textual order. They are generated at random, parsed from text or
 * copied from a byte structure, and can be turned back into either form. Constant UUIDs are shared
 * through a locked table, while the other creators return a new counted object on each call.
 */
#include "CFValues.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <random>

using namespace ostrel::platform;

namespace {

CFUUIDObject* asUUID(CFUUIDRef uuid) {
    return cast<CFUUIDObject>(uuid, CFTypeKind::uuid);
}

CFUUIDRef toRef(CFObject* object) {
    return reinterpret_cast<CFUUIDRef>(object);
}

// Accepts both letter cases; -1 marks any other character, including the terminating zero.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::array<UInt8, 16> fromBytes(const CFUUIDBytes& b) {
    return {b.byte0, b.byte1, b.byte2,  b.byte3,  b.byte4,  b.byte5,  b.byte6,  b.byte7,
            b.byte8, b.byte9, b.byte10, b.byte11, b.byte12, b.byte13, b.byte14, b.byte15};
}

} // namespace

namespace ostrel::platform {
// Depends on the bytes alone, so equal UUIDs hash alike. Multiplying makes position count:
// trailing bytes 1, 2 after zeros give 133, while 2, 1 give 263.
CFHashCode CFUUIDObject::hash() const {
    CFHashCode value = 0;
    for (UInt8 b : bytes)
        value = value * 131 + b;
    return value;
}
} // namespace ostrel::platform

extern "C" {

CFTypeID CFUUIDGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::uuid);
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
    static std::mutex mutex;
    static std::random_device seed;
    // Must follow seed, which it reads once when first initialised.
    static std::mt19937_64 generator(seed());
    std::array<UInt8, 16> bytes{};
    {
        // The generator's state is shared by all threads and changes with each draw, so the draws
        // need the lock.
        std::lock_guard lock(mutex);
        for (auto& b : bytes)
            b = static_cast<UInt8>(generator());
    }
    // Only the marked bits are forced and the rest stay random: 0xAB here becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    bytes[6] = static_cast<UInt8>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<UInt8>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return toRef(new CFUUIDObject(bytes));
}

// Accepts exactly 36 characters, hex digits grouped 8-4-4-4-12 with hyphens and no braces.
// Anything else gives null.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef text) {
    const char* value = CFStringGetCStringPtr(text, kCFStringEncodingASCII);
    if (value == nullptr)
        return nullptr;
    static constexpr int groups[] = {8, 4, 4, 4, 12};
    std::array<UInt8, 16> bytes{};
    std::size_t position = 0, byte = 0;
    for (int g = 0; g < 5; ++g) {
        // After a group, position is on the separator. Text that ends early has its terminator
        // here, fails the test and is read no further.
        if (g > 0 && value[position++] != '-')
            return nullptr;
        for (int i = 0; i < groups[g]; i += 2) {
            const int high = hexValue(value[position]);
            // The second digit is read only if the first was valid. If the first is the
            // terminator, reading on would leave the string.
            const int low = high < 0 ? -1 : hexValue(value[position + 1]);
            if (high < 0 || low < 0)
                return nullptr;
            // Two digits make one byte: "4B" is 4 * 16 + 11 = 75.
            bytes[byte++] = static_cast<UInt8>(high * 16 + low);
            position += 2;
        }
    }
    // Rejects trailing characters after the last group.
    if (value[position] != '\0')
        return nullptr;
    return toRef(new CFUUIDObject(bytes));
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
    return toRef(new CFUUIDObject(fromBytes(bytes)));
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                         UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8,
                                         UInt8 byte9, UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13,
                                         UInt8 byte14, UInt8 byte15) {
    static std::mutex mutex;
    // An ordered map works directly with std::array keys, which have operator< but no standard
    // hash.
    static auto* table = new std::map<std::array<UInt8, 16>, CFUUIDObject*>;
    const std::array<UInt8, 16> bytes{byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                                      byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
    std::lock_guard lock(mutex);
    // The same bytes return the same immortal object, so callers may compare these references by
    // pointer. The lock is held until the slot is filled.
    auto& slot = (*table)[bytes];
    if (slot == nullptr)
        slot = new CFUUIDObject(bytes, true);
    return toRef(slot);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    const auto& b = asUUID(uuid)->bytes;
    return CFUUIDBytes{b[0], b[1], b[2],  b[3],  b[4],  b[5],  b[6],  b[7],
                       b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid) {
    const auto& b = asUUID(uuid)->bytes;
    // 32 digits, 4 hyphens and the terminator make 37. Letters are upper case, and
    // CFUUIDCreateFromString reads the result back to the same bytes.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return CFStringCreateWithCString(allocator, text, kCFStringEncodingASCII);
}

} // extern "C"
