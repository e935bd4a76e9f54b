/*
 * Implements the dictionary, array and data calls on top of the value classes. A call turns its
 * opaque reference back into an object through asDictionary, asArray or cast, then works directly
 * on that object's vector. Containers own one reference to each key and value they hold: insertion
 * retains, while replacement, removal and the destructors release. Lookups hand out borrowed
 * pointers, so a caller that outlives the container must retain what it got. Nothing here locks,
 * so callers have to serialise changes to a shared container.
 */
#include "CFValues.hpp"

using namespace ostrel::platform;

namespace ostrel::platform {

CFDictionaryObject::~CFDictionaryObject() {
    for (auto& [key, value] : entries) {
        CFRelease(key);
        CFRelease(value);
    }
}

// Linear search by CFEqual, so a different object with equal content matches. The returned pointer
// leads into the entries vector and is invalid once an entry is added or erased.
std::pair<CFTypeRef, CFTypeRef>* CFDictionaryObject::find(CFTypeRef key) {
    for (auto& entry : entries) {
        if (CFEqual(entry.first, key))
            return &entry;
    }
    return nullptr;
}

// Order does not matter: {a:1, b:2} equals {b:2, a:1}. Equal sizes plus a match for each entry are
// enough, because insertion never stores two equal keys.
bool CFDictionaryObject::equals(const CFObject& other) const {
    // The unchecked downcast relies on CFEqual having compared the kinds first. The const_cast is
    // there only because find is not const; nothing is modified.
    auto& that = const_cast<CFDictionaryObject&>(static_cast<const CFDictionaryObject&>(other));
    if (entries.size() != that.entries.size())
        return false;
    for (const auto& [key, value] : entries) {
        auto* match = that.find(key);
        if (match == nullptr || !CFEqual(match->second, value))
            return false;
    }
    return true;
}

CFArrayObject::~CFArrayObject() {
    for (CFTypeRef value : values)
        CFRelease(value);
}

// Unlike dictionaries, arrays compare position by position, so [1, 2] differs from [2, 1].
bool CFArrayObject::equals(const CFObject& other) const {
    const auto& that = static_cast<const CFArrayObject&>(other);
    if (values.size() != that.values.size())
        return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!CFEqual(values[i], that.values[i]))
            return false;
    }
    return true;
}

} // namespace ostrel::platform

namespace {
CFDictionaryObject* asDictionary(CFTypeRef dictionary) {
    return cast<CFDictionaryObject>(dictionary, CFTypeKind::dictionary);
}
CFArrayObject* asArray(CFTypeRef array) {
    return cast<CFArrayObject>(array, CFTypeKind::array);
}

// Taking a CFObject pointer makes the compiler convert from the derived class first, so the
// reference holds the address of the CFObject base.
template <class Ref> Ref toRef(CFObject* object) {
    return reinterpret_cast<Ref>(object);
}
} // namespace

extern "C" {

// The create functions below ignore their callback arguments and retain and compare as CF objects
// whatever is passed, so the contents of these tables have no effect there.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

CFTypeID CFDictionaryGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::dictionary);
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks*, const CFDictionaryValueCallBacks*) {
    auto* dictionary = new CFDictionaryObject;
    for (CFIndex i = 0; i < count; ++i) {
        // With a repeated key the last value wins and the first key object stays: keys {a, a} with
        // values {1, 2} give the single entry a:2.
        if (auto* existing = dictionary->find(keys[i])) {
            CFRetain(values[i]);
            CFRelease(existing->second);
            existing->second = values[i];
        } else {
            dictionary->entries.emplace_back(CFRetain(keys[i]), CFRetain(values[i]));
        }
    }
    return toRef<CFDictionaryRef>(dictionary);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
    // The capacity argument is ignored; the vector grows as needed.
    auto* dictionary = new CFDictionaryObject;
    dictionary->isMutable = true;
    return toRef<CFMutableDictionaryRef>(dictionary);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
    return static_cast<CFIndex>(asDictionary(dictionary)->entries.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
    auto* entry = asDictionary(dictionary)->find(key);
    return entry ? entry->second : nullptr;
}

// A stored value is written only when the key is found and value is not null; otherwise *value
// keeps what it had.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key, const void** value) {
    auto* entry = asDictionary(dictionary)->find(key);
    if (entry && value)
        *value = entry->second;
    return entry != nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key) {
    return asDictionary(dictionary)->find(key) != nullptr;
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
    auto* object = asDictionary(dictionary);
    // Retain before releasing the old value. If the same object is set again and the dictionary
    // holds its last reference, the count goes 1, 2, 1; the other order would free it first.
    CFRetain(value);
    if (auto* existing = object->find(key)) {
        CFRelease(existing->second);
        existing->second = value;
    } else {
        object->entries.emplace_back(CFRetain(key), value);
    }
}

// A missing key leaves the dictionary unchanged. Erasing shifts later entries down, so insertion
// order survives.
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key) {
    auto* object = asDictionary(dictionary);
    for (auto it = object->entries.begin(); it != object->entries.end(); ++it) {
        if (CFEqual(it->first, key)) {
            CFRelease(it->first);
            CFRelease(it->second);
            object->entries.erase(it);
            // Stop here: erase has invalidated the iterator, and no second equal key exists.
            return;
        }
    }
}

// Either output may be null to skip it. A given array needs room for the full count; keys[i] and
// values[i] belong to the same entry.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys, const void** values) {
    const auto& entries = asDictionary(dictionary)->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (keys)
            keys[i] = entries[i].first;
        if (values)
            values[i] = entries[i].second;
    }
}

CFTypeID CFArrayGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::array);
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks*) {
    auto* array = new CFArrayObject;
    for (CFIndex i = 0; i < count; ++i)
        array->values.push_back(CFRetain(values[i]));
    return toRef<CFArrayRef>(array);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) {
    return toRef<CFMutableArrayRef>(new CFArrayObject);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    return static_cast<CFIndex>(asArray(array)->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    // at() throws std::out_of_range for a bad index. A negative one becomes a huge size_t and is
    // caught the same way.
    return asArray(array)->values.at(static_cast<std::size_t>(index));
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    asArray(array)->values.push_back(CFRetain(value));
}

CFTypeID CFDataGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::data);
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    // A null pointer is accepted only with length 0, which gives an empty data object.
    if (length < 0 || (bytes == nullptr && length > 0))
        return nullptr;
    return toRef<CFDataRef>(new CFDataObject(std::vector<UInt8>(bytes, bytes + length)));
}

CFIndex CFDataGetLength(CFDataRef data) {
    return static_cast<CFIndex>(cast<CFDataObject>(data, CFTypeKind::data)->bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
    return cast<CFDataObject>(data, CFTypeKind::data)->bytes.data();
}

} // extern "C"
