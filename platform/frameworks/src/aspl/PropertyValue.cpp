/*
 * Holds a property's answer between the moment an object builds it and the moment it is copied to
 * the caller, and reads text qualifiers from requests. Set, SetArray and SetString choose the
 * shape, and CopyTo applies the size rules of that shape. A refusal is kept apart from the value,
 * so Size still works while reading fails.
 */
#include "PropertyValue.hpp"

#include <OstrelPlatform/CFRuntime.hpp>

namespace aspl {

void PropertyValue::Assign(const void* data, std::size_t itemSize, std::size_t count, bool isArray) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    bytes_.assign(bytes, bytes + itemSize * count);
    itemSize_ = itemSize;
    isArray_ = isArray;
    isString_ = false;
}

void PropertyValue::SetString(std::string text) {
    // The text is kept as a std::string and becomes a CFString in CopyTo, so size and existence
    // queries create no reference that someone must release.
    text_ = std::move(text);
    bytes_.clear();
    itemSize_ = sizeof(CFStringRef);
    isArray_ = false;
    isString_ = true;
}

UInt32 PropertyValue::Size() const {
    return static_cast<UInt32>(isString_ ? sizeof(CFStringRef) : bytes_.size());
}

OSStatus PropertyValue::CopyTo(UInt32 inDataSize, UInt32* outDataSize, void* outData) const {
    if (outDataSize == nullptr || outData == nullptr)
        return kAudioHardwareIllegalOperationError;
    if (refusal_ != kAudioHardwareNoError)
        return refusal_;
    if (isString_) {
        if (inDataSize < sizeof(CFStringRef))
            return kAudioHardwareBadPropertySizeError;
        // The caller owns the new string and releases it.
        CFStringRef text = CFStringCreateWithCString(nullptr, text_.c_str(), kCFStringEncodingUTF8);
        // Creation fails for bytes that are not valid UTF-8, for example.
        if (text == nullptr)
            return kAudioHardwareUnspecifiedError;
        std::memcpy(outData, &text, sizeof text);
        *outDataSize = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    }
    std::size_t size = bytes_.size();
    if (isArray_) {
        // Rounds the room down to whole items: with 4-byte items and a 10-byte buffer, 10 / 4 * 4
        // = 8 bytes are copied. A zero-sized buffer succeeds with no items.
        size = std::min<std::size_t>(size, inDataSize / itemSize_ * itemSize_);
    } else if (inDataSize < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (size > 0)
        std::memcpy(outData, bytes_.data(), size);
    *outDataSize = static_cast<UInt32>(size);
    return kAudioHardwareNoError;
}

std::string TextOf(CFStringRef text) {
    return ostrel::platform::utf8Text(text).value_or(std::string());
}

OSStatus QualifierText(const PropertyRequest& request, std::string& text) {
    CFStringRef qualifier = nullptr;
    if (request.QualifierSize != sizeof qualifier)
        return kAudioHardwareBadPropertySizeError;
    if (request.Qualifier == nullptr)
        return kAudioHardwareIllegalOperationError;
    // The qualifier buffer contains the CFString reference itself, not characters, so the pointer
    // is copied out first.
    std::memcpy(&qualifier, request.Qualifier, sizeof qualifier);
    if (qualifier == nullptr || CFGetTypeID(qualifier) != CFStringGetTypeID())
        return kAudioHardwareIllegalOperationError;
    text = TextOf(qualifier);
    return kAudioHardwareNoError;
}

} // namespace aspl
