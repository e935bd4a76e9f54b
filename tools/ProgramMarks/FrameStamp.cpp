/*
 * Writes a sequence number and host time into a frame's first row as black and white pixels, one
 * bit each, and reads them back. The fields go out as magic, sequence, host time and check value,
 * 32 + 64 + 64 + 32 = 192 pixels, and decoding must take them in that same order. A stamp is
 * returned only if every bit was clear and the check value, recomputed from the decoded numbers,
 * matches.
 */
#include "FrameStamp.hpp"

#include <array>
#include <ctime>
#include <xxhash.h>

namespace ostrel::tools {
namespace {

constexpr std::size_t bytesPerPixel = 4;
constexpr std::uint8_t darkLimit = 64;    // channels below read as 0
constexpr std::uint8_t brightLimit = 191; // channels above read as 1

// Lays both numbers out highest byte first, so the hash input doesn't depend on the machine's byte
// order, and keeps the low 32 bits of the hash.
std::uint32_t checkValue(std::uint64_t sequence, std::uint64_t hostTime) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(hostTime >> (56 - 8 * i));
    }
    return static_cast<std::uint32_t>(XXH3_64bits(bytes.data(), bytes.size()));
}

class BitWriter {
public:
    explicit BitWriter(std::uint8_t* row) : next(row) {}
    // Highest bit first, as the reader expects: the value 5 in 3 bits becomes white, black, white.
    void write(std::uint64_t value, int bits) {
        for (int bit = bits - 1; bit >= 0; --bit) {
            const std::uint8_t level = ((value >> bit) & 1) != 0 ? 255 : 0;
            next[0] = level;
            next[1] = level;
            next[2] = level;
            next[3] = 255;
            next += bytesPerPixel;
        }
    }

private:
    std::uint8_t* next;
};

// Reads bits until the first pixel that is not a clean bit; from then on
// the reader stays failed.
class BitReader {
public:
    explicit BitReader(const std::uint8_t* row) : next(row) {}
    // After a failure the value is incomplete, so callers must check ok() before relying on it.
    std::uint64_t read(int bits) {
        std::uint64_t value = 0;
        for (int i = 0; i < bits && valid; ++i) {
            value = (value << 1) | readBit();
            next += bytesPerPixel;
        }
        return value;
    }
    bool ok() const { return valid; }

private:
    // The three colour channels must agree: 200, 220, 210 reads as 1 and 10, 0, 30 as 0, while
    // 200, 30, 210 fails, as does any level from 64 to 191. Alpha is ignored.
    std::uint64_t readBit() {
        int ones = 0;
        for (int channel = 0; channel < 3; ++channel) {
            const std::uint8_t level = next[channel];
            if (level > brightLimit)
                ++ones;
            else if (level >= darkLimit)
                valid = false;
        }
        if (ones != 0 && ones != 3)
            valid = false;
        return ones == 3 ? 1 : 0;
    }

    const std::uint8_t* next;
    bool valid = true;
};

} // namespace

// The row must have room for 192 pixels, 768 bytes; nothing here checks that.
void encodeFrameStamp(const FrameStamp& stamp, std::uint8_t* firstRow) {
    BitWriter writer(firstRow);
    writer.write(frameStampMagic, 32);
    writer.write(stamp.sequence, 64);
    writer.write(stamp.hostTime, 64);
    writer.write(checkValue(stamp.sequence, stamp.hostTime), 32);
}

std::optional<FrameStamp> decodeFrameStamp(const FrameView& frame) {
    if (!frame.valid() || frame.height == 0 || frame.width < frameStampPixels)
        return std::nullopt;
    BitReader reader(frame.row(0));
    // Frames without a stamp normally leave here, before the other fields are read.
    if (reader.read(32) != frameStampMagic || !reader.ok())
        return std::nullopt;
    FrameStamp stamp;
    stamp.sequence = reader.read(64);
    stamp.hostTime = reader.read(64);
    const std::uint64_t check = reader.read(32);
    if (!reader.ok() || check != checkValue(stamp.sequence, stamp.hostTime))
        return std::nullopt;
    return stamp;
}

// Counts from an arbitrary start, so values serve for differences on one machine, not as dates.
std::uint64_t hostTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace ostrel::tools
