/*
 * Passes audio blocks from push to front and pop through a ring of equal slots, using two growing
 * counters in place of a lock. Equal counters mean an empty queue and a difference of
 * slots_.size() a full one, so no slot has to stay unused to tell them apart.
 */
#include "InputBlockQueue.hpp"

#include <algorithm>

namespace ostrel::tools {

// At least one slot is made, as indexes are taken modulo slots_.size(). samples_ is sized from
// slots_, which the class declares, and so builds, first.
InputBlockQueue::InputBlockQueue(std::uint32_t channels, std::uint32_t slotFrames, std::size_t slots)
    : channels_(channels), slotFrames_(slotFrames), slots_(std::max<std::size_t>(slots, 1)),
      samples_(slots_.size() * slotFrames * channels, 0.0f) {}

bool InputBlockQueue::push(const float* samples, std::uint32_t frames, std::uint64_t position,
                           double sampleTime, std::uint64_t arrival) {
    if (frames > slotFrames_)
        return false;
    // Relaxed: only this thread stores it.
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    if (written - read_.load(std::memory_order_acquire) == slots_.size())
        return false;
    // With 4 slots of 512 stereo frames, counter 6 gives slot 2, whose samples start at float
    // 2,048.
    const std::size_t index = written % slots_.size();
    slots_[index] = {position, sampleTime, arrival, frames};
    std::copy(samples, samples + std::size_t{frames} * channels_,
              samples_.begin() + std::ptrdiff_t(index * slotFrames_ * channels_));
    written_.store(written + 1, std::memory_order_release);
    return true;
}

std::optional<InputBlockQueue::Block> InputBlockQueue::front() const {
    // Relaxed: only this thread stores it.
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    if (read == written_.load(std::memory_order_acquire))
        return std::nullopt;
    const std::size_t index = read % slots_.size();
    const Slot& slot = slots_[index];
    return Block{slot.position, slot.sampleTime, slot.arrival, slot.frames,
                 samples_.data() + index * slotFrames_ * channels_};
}

void InputBlockQueue::pop() {
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    // An empty queue is left alone: read_ passing written_ would make the unsigned difference in
    // push wrap.
    if (read != written_.load(std::memory_order_acquire))
        read_.store(read + 1, std::memory_order_release);
}

} // namespace ostrel::tools
