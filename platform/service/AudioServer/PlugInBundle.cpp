/*
 * Turns a plug-in bundle on disk into a driver reference. readBundleInfo takes the identifier, the
 * executable and a factory function name from Info.plist. The PlugInBundle constructor then loads
 * the binary, calls that factory and asks the object it returns for the driver interface. Each
 * step depends on the one before, and a failure throws AudioServerError naming the file or
 * function concerned. The destructor gives the driver reference back.
 */
#include <OstrelAudioServer/AudioServerError.hpp>
#include <OstrelAudioServer/PlugInBundle.hpp>

#include <Foundation/NSPropertyList.hpp>
#include <OstrelPlatform/SystemLog.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <dlfcn.h>

namespace ostrel::platform::audioserver {

namespace {

// Key looked up in CFPlugInTypes to find the factories offered for audio server plug-ins.
constexpr char pluginTypeUUID[] = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char above 0x7F can be.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Returns null both for a null pointer and for a value of another type, because the pointer form
// of any_cast does. The lookups can therefore be nested, with one null check at the end.
const std::string* stringIn(const std::any* value) {
    return std::any_cast<std::string>(value);
}

const std::any* valueOf(const NSPropertyListDictionary& dictionary, const std::string& key) {
    const auto entry = dictionary.find(key);
    return entry == dictionary.end() ? nullptr : &entry->second;
}

// A missing key, a value that is not a string and an empty string are all reported as missing. The
// returned reference points into info and lives only as long as it does.
const std::string& requireString(const NSPropertyListDictionary& info, const char* key,
                                 const std::filesystem::path& file) {
    const std::string* value = stringIn(valueOf(info, key));
    if (value == nullptr || value->empty())
        throw AudioServerError(file.string() + ": no " + key);
    return *value;
}

// A dictionary entry looked up with the key's case ignored: UUIDs are written
// in either case.
const std::any* findUUID(const std::any* dictionary, const std::string& uuid) {
    const auto* entries = std::any_cast<NSPropertyListDictionary>(dictionary);
    if (entries == nullptr)
        return nullptr;
    for (const auto& [key, value] : *entries) {
        if (upper(key) == upper(uuid))
            return &value;
    }
    return nullptr;
}

} // namespace

BundleInfo readBundleInfo(const std::filesystem::path& bundle) {
    const auto file = bundle / "Contents" / "Info.plist";
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw AudioServerError(file.string() + ": cannot be read");
    std::stringstream text;
    text << stream.rdbuf();

    std::string error;
    const auto document = NSPropertyListFromXML(text.str(), &error);
    if (!document)
        throw AudioServerError(file.string() + ": " + error);
    const auto* info = std::any_cast<NSPropertyListDictionary>(&*document);
    if (info == nullptr)
        throw AudioServerError(file.string() + ": not a dictionary");

    BundleInfo result;
    result.identifier = requireString(*info, "CFBundleIdentifier", file);
    result.executable = requireString(*info, "CFBundleExecutable", file);
    // The name is appended to Contents/MacOS, so a slash or ".." is refused to keep the path in
    // that directory: "../Other" fails on the slash.
    if (result.executable.find('/') != std::string::npos || result.executable == "..")
        throw AudioServerError(file.string() + ": CFBundleExecutable must be a file name");

    // Two tables are joined here: CFPlugInTypes maps a type UUID to an array of factory UUIDs, and
    // CFPlugInFactories maps a factory UUID to a function name.
    const std::any* factories = valueOf(*info, "CFPlugInFactories");
    const auto* candidates =
        std::any_cast<NSPropertyListArray>(findUUID(valueOf(*info, "CFPlugInTypes"), pluginTypeUUID));
    if (candidates == nullptr || factories == nullptr)
        throw AudioServerError(file.string() + ": no factory registered for the audio server plug-in type");
    // The first candidate with a usable name wins. For the array [A, B] where only B has an entry
    // in CFPlugInFactories, A is passed over and B's function is returned.
    for (const auto& candidate : *candidates) {
        const std::string* uuid = stringIn(&candidate);
        if (uuid == nullptr)
            continue;
        const std::string* name = stringIn(findUUID(factories, *uuid));
        if (name != nullptr && !name->empty()) {
            result.factoryUUID = *uuid;
            result.factoryName = *name;
            return result;
        }
    }
    throw AudioServerError(file.string() + ": the plug-in type's factory has no function name");
}

PlugInBundle::PlugInBundle(const std::filesystem::path& bundle)
    : path_(bundle), info_(readBundleInfo(bundle)) {
    const auto binary = bundle / "Contents" / "MacOS" / info_.executable;
    if (!std::filesystem::is_regular_file(binary))
        throw AudioServerError(binary.string() + ": no such binary");
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a later driver call.
    // RTLD_LOCAL keeps the image's symbols out of the global scope, so plug-ins may export equal
    // names. The handle is not kept, so the image stays loaded after this object is gone.
    void* image = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
        // dlerror may return null, which must not be appended to a string.
        const char* reason = dlerror();
        throw AudioServerError(binary.string() +
                               ": cannot be loaded: " + (reason != nullptr ? reason : "unknown"));
    }
    auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(image, info_.factoryName.c_str()));
    if (factory == nullptr)
        throw AudioServerError(binary.string() + ": no factory function " + info_.factoryName);

    // The factory returns a pointer to an object whose first field points to its function table,
    // so both levels are checked before the first call through it.
    auto** unknown = static_cast<IUnknownVTbl**>(factory(nullptr, kAudioServerPlugInTypeUUID));
    if (unknown == nullptr || *unknown == nullptr)
        throw AudioServerError(info_.factoryName + " returned no plug-in");
    LPVOID driver = nullptr;
    const HRESULT result = (*unknown)->QueryInterface(
        unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
    // The factory's reference was only the way in; the driver reference
    // from QueryInterface is the one kept.
    (*unknown)->Release(unknown);
    // Checked only after the release above, so a plug-in without the interface does not keep the
    // factory's reference.
    if (result != S_OK || driver == nullptr)
        throw AudioServerError(info_.factoryName + ": the plug-in has no driver interface", result);
    driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
    writeSystemLog("AudioServer", "loaded " + info_.identifier + " from " + bundle.string());
}

PlugInBundle::~PlugInBundle() {
    if (driver_ != nullptr)
        (*driver_)->Release(driver_);
}

} // namespace ostrel::platform::audioserver
