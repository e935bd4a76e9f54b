// A property list as bundles carry their info: the XML form with dictionaries,
// arrays, strings, integers, reals, booleans, dates and data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::platform::audioserver {

class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    // In document order; a later duplicate key is refused by the parser.
    using Dictionary = std::vector<std::pair<std::string, PropertyList>>;

    // Throws std::runtime_error naming the line of the first problem.
    static PropertyList parse(std::string_view xml);

    PropertyList() = default;
    explicit PropertyList(std::string text) : value_(std::move(text)) {}
    explicit PropertyList(std::int64_t number) : value_(number) {}
    explicit PropertyList(double number) : value_(number) {}
    explicit PropertyList(bool flag) : value_(flag) {}
    explicit PropertyList(Array items) : value_(std::move(items)) {}
    explicit PropertyList(Dictionary entries) : value_(std::move(entries)) {}

    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isArray() const { return std::holds_alternative<Array>(value_); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(value_); }

    // Null when this is not a string (an array, a dictionary).
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    // The value of `key` in a dictionary, or null.
    const PropertyList* find(std::string_view key) const;

private:
    std::variant<std::monostate, std::string, std::int64_t, double, bool, Array, Dictionary> value_;
};

} // namespace ostrel::platform::audioserver
