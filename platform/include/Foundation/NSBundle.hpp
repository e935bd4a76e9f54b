// Foundation's bundles: a folder with a program and its info dictionary. A
// bundle folder holds Contents/Info.plist (an XML property list) and its
// program in Contents/MacOS/. Thread-safe: bundles never change once read.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Property-list values are the platform's `id`: here a std::any holding
// std::string (string), std::int64_t (integer), double (real), bool,
// std::vector<std::uint8_t> (data), NSPropertyListArray or
// NSPropertyListDictionary. An empty std::any stands for nil.
using NSPropertyListArray = std::vector<std::any>;
using NSPropertyListDictionary = std::map<std::string, std::any>;

class NSBundle {
public:
    // The bundle of the running program: the bundle folder whose
    // Contents/MacOS/ holds the executable. A program outside a bundle gets a
    // bundle of its own folder with an empty info dictionary.
    static std::shared_ptr<NSBundle> mainBundle();
    // The bundle at `path`, or null when `path` is not a folder. A missing or
    // unreadable info file leaves the info dictionary empty, as on the platform.
    static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);

    NSBundle(std::string path, NSPropertyListDictionary info);

    const std::string& bundlePath() const { return path_; }
    // CFBundleIdentifier of the info dictionary, when it is a string.
    std::optional<std::string> bundleIdentifier() const;
    const NSPropertyListDictionary& infoDictionary() const { return info_; }
    // The value of `key` in the info dictionary, or nil (an empty std::any).
    std::any objectForInfoDictionaryKey(const std::string& key) const;

private:
    std::string path_;
    NSPropertyListDictionary info_;
};

// Reads an XML property list; nothing when the text is not one (or uses a
// value type the stand-in does not know).
std::optional<std::any> NSPropertyListFromXML(const std::string& text);
