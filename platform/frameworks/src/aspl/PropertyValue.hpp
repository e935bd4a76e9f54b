// The value of one property as an object answers it: plain bytes (one item or
// an array of items) or a text that is handed out as a new CFString.
#pragma once

#include <aspl/Client.hpp>
#include <aspl/Object.hpp>

#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace aspl {

class PropertyValue {
public:
    template <class T> void Set(const T& item) {
        static_assert(std::is_trivially_copyable_v<T>);
        Assign(&item, sizeof(T), 1, false);
    }
    template <class T> void SetArray(const std::vector<T>& items) {
        static_assert(std::is_trivially_copyable_v<T>);
        Assign(items.data(), sizeof(T), items.size(), true);
    }
    void SetString(std::string text);
    // The value's size is still answered, but reading it fails with `status`:
    // for a request whose qualifier is missing or malformed.
    void Refuse(OSStatus status) { refusal_ = status; }

    UInt32 Size() const;
    // Copies the value into the caller's buffer: a single item needs room for
    // all of it, an array gets as many whole items as fit.
    OSStatus CopyTo(UInt32 inDataSize, UInt32* outDataSize, void* outData) const;

private:
    void Assign(const void* data, std::size_t itemSize, std::size_t count, bool isArray);

    std::vector<unsigned char> bytes_;
    std::size_t itemSize_ = 0;
    bool isArray_ = false;
    bool isString_ = false;
    std::string text_;
    OSStatus refusal_ = kAudioHardwareNoError;
};

// Reads a value of exactly `sizeof(T)` bytes from a property write.
template <class T> bool ReadValue(UInt32 dataSize, const void* data, T& value) {
    if (data == nullptr || dataSize < sizeof(T))
        return false;
    std::memcpy(&value, data, sizeof(T));
    return true;
}

// The server's description of a client in the kit's terms.
ClientInfo ClientInfoOf(const AudioServerPlugInClientInfo& info);

// Text of a CFString (UTF-8), empty for null.
std::string TextOf(CFStringRef text);
// The text of a CFString qualifier. Otherwise the status the platform answers:
// a qualifier of another size than a CFStringRef's, a null one, or not a string.
OSStatus QualifierText(const PropertyRequest& request, std::string& text);

} // namespace aspl
