/*
 * Reads and writes persistent values through the host's storage calls, converting between C++
 * types and Core Foundation objects. Reads go through Copy and then check the type; writes create
 * an object and pass it to Write, which releases it. Without a host every operation reports
 * failure through its bool.
 */
#include <aspl/Storage.hpp>

#include "PropertyValue.hpp"

namespace aspl {

namespace {

// Owns one CF-type reference for the length of a call.
struct Held {
    // Must hold a reference the code owns, or null. Copying a Held would release the same
    // reference twice, so each one is built in place.
    CFTypeRef reference = nullptr;
    ~Held() {
        if (reference != nullptr)
            CFRelease(reference);
    }
};

CFStringRef MakeString(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// The stored value under `key`, retained, or null.
CFTypeRef Copy(const Context& context, const std::string& key) {
    AudioServerPlugInHostRef host = context.Host;
    if (host == nullptr)
        return nullptr;
    Held name{MakeString(key)};
    CFPropertyListRef value = nullptr;
    if (host->CopyFromStorage(host, static_cast<CFStringRef>(name.reference), &value) !=
        kAudioHardwareNoError)
        return nullptr;
    return value;
}

bool Write(const Context& context, const std::string& key, CFTypeRef value) {
    // Takes ownership before the checks, so the caller's new object is released on the early
    // return too. A null value means its creation failed and nothing is written.
    Held held{value};
    AudioServerPlugInHostRef host = context.Host;
    if (host == nullptr || value == nullptr)
        return false;
    Held name{MakeString(key)};
    return host->WriteToStorage(host, static_cast<CFStringRef>(name.reference), value) ==
           kAudioHardwareNoError;
}

} // namespace

Storage::Storage(std::shared_ptr<const Context> context)
    : context_(context ? std::move(context) : std::make_shared<const Context>()) {}

Storage::~Storage() = default;

std::pair<std::vector<UInt8>, bool> Storage::ReadBytes(std::string key) const {
    // The reference from Copy is owned here and released on each return path.
    Held value{Copy(*context_, key)};
    // The flag separates absent or wrongly typed values from empty ones: stored data of length 0
    // returns an empty vector with true.
    if (value.reference == nullptr || CFGetTypeID(value.reference) != CFDataGetTypeID())
        return {{}, false};
    auto data = static_cast<CFDataRef>(value.reference);
    const UInt8* bytes = CFDataGetBytePtr(data);
    // The bytes are copied because the pointer is valid only while `value` holds the data object.
    return {std::vector<UInt8>(bytes, bytes + CFDataGetLength(data)), true};
}

std::pair<std::string, bool> Storage::ReadString(std::string key) const {
    Held value{Copy(*context_, key)};
    if (value.reference == nullptr || CFGetTypeID(value.reference) != CFStringGetTypeID())
        return {{}, false};
    return {TextOf(static_cast<CFStringRef>(value.reference)), true};
}

bool Storage::WriteBytes(std::string key, std::vector<UInt8> value) {
    return Write(*context_, key, CFDataCreate(nullptr, value.data(), static_cast<CFIndex>(value.size())));
}

bool Storage::WriteString(std::string key, std::string value) {
    return Write(*context_, key, MakeString(value));
}

bool Storage::DeleteValue(std::string key) {
    AudioServerPlugInHostRef host = context_->Host;
    if (host == nullptr)
        return false;
    Held name{MakeString(key)};
    return host->DeleteFromStorage(host, static_cast<CFStringRef>(name.reference)) == kAudioHardwareNoError;
}

} // namespace aspl
