// Linux twin of an Objective-C API (see Foundation.hpp).
// Property lists: the values of bundle info files and entitlements, and the
// reader of their XML form. Thread-safe: the reader keeps no state.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Property-list values are the platform's `id`: here a std::any holding
// std::string (string), std::int64_t (integer), double (real), bool,
// std::vector<std::uint8_t> (data), NSPropertyListDate (date),
// NSPropertyListArray or NSPropertyListDictionary. An empty std::any stands
// for nil.
using NSPropertyListArray = std::vector<std::any>;
using NSPropertyListDictionary = std::map<std::string, std::any>;
using NSPropertyListDate = std::chrono::system_clock::time_point;

// Reads an XML property list; nothing when the text is not one. With `error`,
// a refusal also says where and why ("property list line 3: duplicate key
// \"a\""), for a reader that reports it.
std::optional<std::any> NSPropertyListFromXML(const std::string& text, std::string* error = nullptr);
