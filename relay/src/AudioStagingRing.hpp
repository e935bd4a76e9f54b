// Carries program audio from the bridge's main thread to the output unit's
// render thread without a lock. Exactly one producer and one consumer; each
// side owns one index and publishes it with release ordering, and reads the
// other side's index with acquire ordering.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel::relay {

// One program audio frame: two interleaved 32-bit float samples. The ring
// never looks inside; it moves frames as opaque 8-byte units.
struct AudioFrame {
    float left;
    float right;
};
static_assert(sizeof(AudioFrame) == 8);

class AudioStagingRing {
public:
    // About 341 ms at 48 kHz.
    static constexpr std::uint64_t capacity = 16'384;
    // The consumer lets at most this backlog (about 85 ms) stand ...
    static constexpr std::uint64_t largestBacklog = 4'096;
    // ... and keeps this much (about 43 ms) when it skips ahead.
    static constexpr std::uint64_t backlogAfterSkip = 2'048;

    AudioStagingRing() = default;
    AudioStagingRing(const AudioStagingRing&) = delete;
    AudioStagingRing& operator=(const AudioStagingRing&) = delete;

    // Producer thread only (the bridge's main thread). Appends all `count`
    // frames and returns true, or appends none and returns false when they
    // would overflow the ring. Allocates nothing, takes no lock.
    bool push(const AudioFrame* sourceFrames, std::size_t count);

    // Consumer thread only (the render thread). Fills all `count` frames of
    // `destination`: the oldest frames waiting (after skipping ahead when the
    // backlog exceeds `largestBacklog`), then silence. Real-time safe: no
    // allocation, lock, system call or wait.
    void pull(AudioFrame* destination, std::size_t count);

    struct Positions {
        std::uint64_t writeIndex; // frames ever written
        std::uint64_t readIndex;  // frames ever consumed or skipped
    };
    // Any thread. A snapshot for observers; the two loads are not one atomic step.
    Positions positions() const;

private:
    // Slot i AND (capacity - 1) holds the frame with index i.
    static constexpr std::uint64_t slotMask = capacity - 1;
    static_assert((capacity & slotMask) == 0, "the slot mask needs a power of two");

    alignas(64) std::array<AudioFrame, capacity> frames{};
    // Separate cache lines: each index is written by one thread and polled by the other.
    alignas(64) std::atomic<std::uint64_t> writeIndex{0};
    alignas(64) std::atomic<std::uint64_t> readIndex{0};
};

} // namespace ostrel::relay
