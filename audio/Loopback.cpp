#include "Loopback.hpp"

#include <cmath>
#include <cstring>

namespace ostrel::audio {

namespace {

// Sample times far beyond any run (about 3,000 years at 48 kHz) or not finite
// cannot name a position; refusing them keeps the position arithmetic exact.
constexpr Float64 positionLimit = 4'611'686'018'427'387'904.0; // 2^62

// The position of a sample time, truncated toward zero (1,500.9 is 1,500,
// -0.5 is 0, -1.5 is -1); false when the time names no position.
bool positionOf(Float64 sampleTime, std::int64_t& position) {
    if (!(std::fabs(sampleTime) < positionLimit))
        return false;
    position = static_cast<std::int64_t>(sampleTime);
    return true;
}

} // namespace

OSStatus Loopback::OnStartIO() {
    // The frames stay; with no stamp left no read can return them.
    for (auto& slot : slots)
        slot.sequence.store(-1, std::memory_order_seq_cst);
    return 0;
}

void Loopback::OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>&, Float64, Float64 sampleTime,
                                  const void* buffer, UInt32 byteCount) {
    std::int64_t first = 0;
    if (byteCount < bytesPerFrame || !positionOf(sampleTime, first))
        return;
    const std::uint32_t frames = byteCount / bytesPerFrame;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (std::uint32_t k = 0; k < frames; ++k) {
        std::uint64_t value;
        std::memcpy(&value, bytes + std::size_t{k} * bytesPerFrame, sizeof value);
        const std::int64_t position = first + k;
        LoopbackSlot& slot = slots[static_cast<std::size_t>(position & mask)];
        // Sequentially consistent, in this order: the slot is marked invalid
        // before its frame changes and stamped only after the frame is stored,
        // so a reader that sees the same stamp before and after its frame load
        // holds a frame of that position.
        slot.sequence.store(-1, std::memory_order_seq_cst);
        slot.frame.store(value, std::memory_order_seq_cst);
        slot.sequence.store(position, std::memory_order_seq_cst);
    }
}

void Loopback::OnReadClientInput(const std::shared_ptr<aspl::Client>&, const std::shared_ptr<aspl::Stream>&,
                                 Float64, Float64 sampleTime, void* buffer, UInt32 byteCount) {
    if (byteCount < bytesPerFrame)
        return;
    const std::uint32_t frames = byteCount / bytesPerFrame;
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::int64_t requested = 0;
    const bool valid = positionOf(sampleTime, requested);
    const std::int64_t first = requested - readDelay;
    for (std::uint32_t k = 0; k < frames; ++k) {
        const std::int64_t wanted = first + k;
        std::uint64_t value = 0;
        if (valid && wanted >= 0) {
            const LoopbackSlot& slot = slots[static_cast<std::size_t>(wanted & mask)];
            // Sequentially consistent stamp, frame, stamp: pairs with the
            // writer's invalidate-store-stamp order.
            const std::int64_t before = slot.sequence.load(std::memory_order_seq_cst);
            const std::uint64_t frame = slot.frame.load(std::memory_order_seq_cst);
            if (before == wanted && slot.sequence.load(std::memory_order_seq_cst) == wanted)
                value = frame;
        }
        std::memcpy(bytes + std::size_t{k} * bytesPerFrame, &value, sizeof value);
    }
}

} // namespace ostrel::audio
