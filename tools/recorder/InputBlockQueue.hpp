// The blocks of audio on their way from the real-time input thread to the
// recorder's writer thread: a bounded queue whose memory is all made
// beforehand. A slot holds up to `slotFrames` interleaved frames with their
// place in the recording, their input sample time and when they arrived.
// When every slot is taken the input is refused at once, never made to
// wait: the producer counts what it could not queue.
//
// Thread roles: one producer (the I/O thread) calls `push`, which is
// real-time safe (no lock, no allocation, no system call); one consumer
// (the writer thread) calls `front` and `pop`. The constructor and the
// accessors of the sizes run before either starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::tools {

class InputBlockQueue {
public:
    struct Block {
        std::uint64_t position = 0; // the first frame's index in the recording
        double sampleTime = 0;      // the first frame's input sample time
        std::uint64_t arrival = 0;  // when its cycle reached the recorder (host time, ns)
        std::uint32_t frames = 0;
        const float* samples = nullptr; // interleaved, `frames` frames
    };

    InputBlockQueue(std::uint32_t channels, std::uint32_t slotFrames, std::size_t slots);
    InputBlockQueue(const InputBlockQueue&) = delete;
    InputBlockQueue& operator=(const InputBlockQueue&) = delete;

    // Producer. Copies `frames` (at most `slotFrames()`) into the next free
    // slot; false when there is none, or the block is too long.
    bool push(const float* samples, std::uint32_t frames, std::uint64_t position, double sampleTime,
              std::uint64_t arrival);

    // Consumer. The oldest block queued, if any; its samples stay valid
    // until `pop`.
    std::optional<Block> front() const;
    // Consumer. Gives the oldest block's slot back to the producer.
    void pop();

    std::uint32_t channels() const { return channels_; }
    std::uint32_t slotFrames() const { return slotFrames_; }
    std::size_t slots() const { return slots_.size(); }

private:
    struct Slot {
        std::uint64_t position = 0;
        double sampleTime = 0;
        std::uint64_t arrival = 0;
        std::uint32_t frames = 0;
    };

    const std::uint32_t channels_;
    const std::uint32_t slotFrames_;
    std::vector<Slot> slots_;
    std::vector<float> samples_;
    // Counters that only grow; slot = counter % slots. `written_` is stored
    // by the producer with release after it filled the slot and loaded by
    // the consumer with acquire before it reads it; `read_` is stored by
    // the consumer with release after it read the slot and loaded by the
    // producer with acquire before it rewrites it.
    alignas(64) std::atomic<std::uint64_t> written_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

} // namespace ostrel::tools
