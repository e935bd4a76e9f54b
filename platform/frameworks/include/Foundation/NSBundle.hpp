// Linux twin of an Objective-C API (see Foundation.hpp).
// Foundation's bundles: a folder with a program and its info dictionary. A
// bundle folder holds Contents/Info.plist (an XML property list) and its
// program in Contents/MacOS/. Thread-safe: bundles never change once read.
#pragma once

#include <Foundation/NSPropertyList.hpp>

#include <any>
#include <memory>
#include <optional>
#include <string>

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
