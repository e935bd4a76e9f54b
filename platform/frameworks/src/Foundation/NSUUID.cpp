/*
 * Creates a UUID, either freshly generated or parsed from text, and writes it out as text again.
 * Both constructors get a CoreFoundation UUID, copy its 16 bytes through bytesOf and release it,
 * so the object keeps plain bytes and no CoreFoundation reference. UUIDString then formats those
 * bytes by itself, without going back to CoreFoundation.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSUUID.hpp>

#include <stdexcept>
#include <string>

namespace {

// Foundation's UUIDs are CoreFoundation's underneath: one parser, one generator.
std::array<std::uint8_t, 16> bytesOf(CFUUIDRef uuid) {
    const CFUUIDBytes b = CFUUIDGetUUIDBytes(uuid);
    return {b.byte0, b.byte1, b.byte2,  b.byte3,  b.byte4,  b.byte5,  b.byte6,  b.byte7,
            b.byte8, b.byte9, b.byte10, b.byte11, b.byte12, b.byte13, b.byte14, b.byte15};
}

} // namespace

NSUUID::NSUUID() {
    CFUUIDRef uuid = CFUUIDCreate(kCFAllocatorDefault);
    bytes_ = bytesOf(uuid);
    CFRelease(uuid);
}

NSUUID::NSUUID(std::string_view UUIDString) {
    // An embedded NUL would cut the text short for the C-string parser.
    if (UUIDString.find('\0') != std::string_view::npos)
        throw std::invalid_argument("Not a UUID string");
    const std::string terminated(UUIDString);
    CFStringRef string =
        CFStringCreateWithCString(kCFAllocatorDefault, terminated.c_str(), kCFStringEncodingUTF8);
    CFUUIDRef uuid = string != nullptr ? CFUUIDCreateFromString(kCFAllocatorDefault, string) : nullptr;
    // Released before the null test below, so the throw for a text that does not parse leaves no
    // string behind.
    if (string != nullptr)
        CFRelease(string);
    if (uuid == nullptr)
        throw std::invalid_argument("Not a UUID string");
    bytes_ = bytesOf(uuid);
    CFRelease(uuid);
}

std::string NSUUID::UUIDString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits; 32
        // digits and 4 hyphens fill the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}
