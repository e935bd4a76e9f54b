/*
 * Implements strings as immutable UTF-8 text. The two creators that take raw text check it with
 * validIn before building an object, and calls that count or compare characters widen it to code
 * points first. Lengths are reported in UTF-16 units, although storage is in bytes. Constant
 * strings come from a locked table that lives as long as the process.
 */
#include "CFValues.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

using namespace ostrel::platform;

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when it is malformed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeUTF8(const unsigned char* bytes, std::size_t available, char32_t& codePoint) {
    // Needs at least one available byte. The lead byte gives the length, its payload bits and the
    // smallest value that length may encode. For E2 82 AC the payload 2 becomes 0x82, then 0x20AC.
    const unsigned char lead = bytes[0];
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off at the end of the text is not read past.
    if (length > available)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// Only ASCII and UTF-8 are supported; any other encoding is refused. Empty text passes for both.
bool validIn(const std::string& text, CFStringEncoding encoding) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (encoding == kCFStringEncodingASCII)
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (encoding != kCFStringEncodingUTF8)
        return false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t codePoint;
        const std::size_t length = decodeUTF8(bytes + i, text.size() - i, codePoint);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Requires valid UTF-8. A malformed sequence has length 0, so the index would stop advancing and
// the loop would never end.
std::u32string codePoints(const std::string& text) {
    std::u32string result;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t codePoint = 0;
        i += decodeUTF8(bytes + i, text.size() - i, codePoint);
        result.push_back(codePoint);
    }
    return result;
}

// Case folding for the letters the product's identifiers and names use
// (ASCII and Latin-1); other code points compare as they are.
char32_t fold(char32_t c) {
    // 0xD7 is the multiplication sign; adding 0x20 would turn it into the division sign at 0xF7.
    // The range stops at 0xDE because 0xDF is already a lower-case letter.
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 0x20;
    return c;
}

CFStringObject* asString(CFStringRef text) {
    return cast<CFStringObject>(text, CFTypeKind::string);
}

} // namespace

namespace ostrel::platform {
// Returns a copy, so the text stays usable after the CF object is released.
std::optional<std::string> utf8Text(CFTypeRef text) {
    if (const CFStringObject* string = cast<CFStringObject>(text, CFTypeKind::string))
        return string->text;
    return std::nullopt;
}
} // namespace ostrel::platform

extern "C" {

CFTypeID CFStringGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::string);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
    if (text == nullptr)
        return nullptr;
    std::string value(text);
    if (!validIn(value, encoding))
        return nullptr;
    return reinterpret_cast<CFStringRef>(static_cast<CFObject*>(new CFStringObject(std::move(value))));
}

// The length is explicit, so no terminator is needed and zero bytes inside the text are kept. The
// last flag is ignored.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
    if (bytes == nullptr && length != 0)
        return nullptr;
    std::string value(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    if (!validIn(value, encoding))
        return nullptr;
    return reinterpret_cast<CFStringRef>(static_cast<CFObject*>(new CFStringObject(std::move(value))));
}

// Makes a separate object even though strings are immutable, so the copy has its own reference
// count and address.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef text) {
    return reinterpret_cast<CFStringRef>(static_cast<CFObject*>(new CFStringObject(asString(text)->text)));
}

CFIndex CFStringGetLength(CFStringRef text) {
    CFIndex units = 0;
    // Code points above U+FFFF take a surrogate pair in UTF-16: "a" followed by U+1F600 has length
    // 3, though it occupies five bytes here.
    for (char32_t c : codePoints(asString(text)->text))
        units += c > 0xFFFF ? 2 : 1;
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    // One UTF-16 unit needs at most 3 UTF-8 bytes; a surrogate pair needs 4, well under its 6. The
    // terminator is not included, so length 10 gives 30 and a C buffer needs 31.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    const std::string& value = asString(text)->text;
    if (buffer == nullptr || bufferSize <= 0 || !validIn(value, encoding))
        return false;
    // The text is never truncated: five bytes need a buffer of six, and a smaller one fails
    // untouched.
    if (static_cast<CFIndex>(value.size()) + 1 > bufferSize)
        return false;
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return true;
}

// The pointer leads into the string object and is valid only while that object lives. Null means
// the text cannot be expressed in the encoding.
const char* CFStringGetCStringPtr(CFStringRef text, CFStringEncoding encoding) {
    const std::string& value = asString(text)->text;
    return validIn(value, encoding) ? value.c_str() : nullptr;
}

// Orders by code point value, with no locale rules. A prefix sorts first, so "ab" is less than
// "abc".
CFComparisonResult CFStringCompare(CFStringRef first, CFStringRef second, CFStringCompareFlags options) {
    std::u32string a = codePoints(asString(first)->text);
    std::u32string b = codePoints(asString(second)->text);
    if (options & kCFCompareCaseInsensitive) {
        std::transform(a.begin(), a.end(), a.begin(), fold);
        std::transform(b.begin(), b.end(), b.begin(), fold);
    }
    const int order = a.compare(b);
    return order < 0 ? kCFCompareLessThan : order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

// Equal text yields the same object on each call, so constants can be compared by pointer. The
// objects are immortal and the table is never destroyed, which keeps references usable during
// static destruction.
CFStringRef __CFStringMakeConstantString(const char* text) {
    static std::mutex mutex;
    static auto* table = new std::unordered_map<std::string, CFStringObject*>;
    std::lock_guard lock(mutex);
    // A new key starts with a null pointer, which marks it as not yet built. The lock covers
    // lookup and construction, so two threads cannot build the same constant twice.
    auto& slot = (*table)[text];
    if (slot == nullptr)
        slot = new CFStringObject(text, true);
    return reinterpret_cast<CFStringRef>(static_cast<CFObject*>(slot));
}

} // extern "C"
