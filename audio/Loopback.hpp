// The whole audio path of the virtual microphone: stores the device's mixed
// output by absolute sample position and serves it to recording clients 1,024
// frames later, exactly or as silence, without a lock between the writer and
// any number of readers.
#pragma once

#include <aspl/ControlRequestHandler.hpp>
#include <aspl/IORequestHandler.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel::audio {

// One ring entry. `sequence` is the absolute sample position of the frame in
// `frame`, or -1 while the slot holds nothing valid or is being rewritten.
// `frame` is one stereo frame of two 32-bit floats, copied as one 8-byte unit.
struct LoopbackSlot {
    std::atomic<std::int64_t> sequence{-1};
    std::atomic<std::uint64_t> frame{0};
};

// Threads: the device calls OnStartIO from the thread that starts I/O and the
// two I/O operations from the audio server's real-time I/O thread; the
// device's I/O lock keeps them apart, but the ring does not rely on it. Safe
// for one writer at a time and any number of concurrent readers. The I/O
// operations are real-time safe: no allocation, lock, system call or logging.
class Loopback final : public aspl::ControlRequestHandler, public aspl::IORequestHandler {
public:
    static constexpr std::size_t capacity = 32'768;   // frames, about 683 ms at 48 kHz
    static constexpr std::int64_t readDelay = 1'024;  // frames, the input stream's latency
    static constexpr std::uint32_t bytesPerFrame = 8; // two 32-bit float samples
    // Maps a sample position to its slot: the position modulo the capacity.
    static constexpr std::int64_t mask = static_cast<std::int64_t>(capacity) - 1;
    static_assert((capacity & (capacity - 1)) == 0, "masking needs a power of two");

    Loopback() = default;
    ~Loopback() override = default;
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    // Empties the ring for a new run of the device's clock. Always succeeds.
    OSStatus OnStartIO() override;

    // Serves the frames of the positions `readDelay` before `sampleTime`, or
    // silence where a slot does not hold exactly that position. Leaves the
    // bytes past the last whole frame untouched.
    void OnReadClientInput(const std::shared_ptr<aspl::Client>& client,
                           const std::shared_ptr<aspl::Stream>& stream, Float64 zeroSampleTime,
                           Float64 sampleTime, void* buffer, UInt32 byteCount) override;

    // Stores each whole frame of `buffer` in the slot of its position, from
    // `sampleTime` on.
    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>& stream, Float64 zeroSampleTime,
                            Float64 sampleTime, const void* buffer, UInt32 byteCount) override;

private:
    std::array<LoopbackSlot, capacity> slots;
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "a frame and its stamp must each be one indivisible 64-bit word");
static_assert(sizeof(LoopbackSlot) == 16, "the ring is 32,768 slots of two 64-bit words");

} // namespace ostrel::audio
