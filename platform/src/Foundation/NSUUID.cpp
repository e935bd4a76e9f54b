/*
 * Makes random version 4 UUIDs and converts UUIDs from and to their 36-character text. Parsing
 * accepts hex digits of either case, while output is upper case, so text may change on a round
 * trip.
 */
#include <Foundation/NSUUID.hpp>

#include <mutex>
#include <random>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

NSUUID::NSUUID() {
    // One generator, seeded once, serves the whole process; the mutex is needed because drawing
    // from it changes its state.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    {
        std::lock_guard lock(mutex);
        for (auto& byte : bytes_)
            byte = static_cast<std::uint8_t>(generator());
    }
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40); // version 4
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80); // RFC 4122 variant
}

std::optional<NSUUID> NSUUID::withUUIDString(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byte = 0;
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair neither straddles a dash
    // position nor reads past the end.
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return NSUUID(bytes);
}

std::string NSUUID::UUIDString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte indexes, not text positions: four bytes make the first eight digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}
