// Linux twin of an Objective-C API (see Foundation.hpp).
// Foundation's UUID as a value: 16 bytes, compared byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class NSUUID {
public:
    // A new random (version 4) UUID.
    NSUUID();
    explicit NSUUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    // initWithUUIDString: the UUID written as 8-4-4-4-12 hexadecimal digits,
    // in either case. For any other text the platform's initializer answers
    // nil; a value cannot be nil, so this throws std::invalid_argument.
    explicit NSUUID(std::string_view UUIDString);

    // Upper-case 8-4-4-4-12 text, as the platform writes it.
    std::string UUIDString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const NSUUID&, const NSUUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};
