// The packet intake's input served from memory, for the intake's tests and
// its fuzzer: when the bytes run out inside a read, it gives what is left and
// then `shortfall` (the end of input, or a failed read).
#pragma once

#include "MediaPacketIntake.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

namespace ostrel::relay::test {

class MemoryInput final : public PacketInput {
public:
    // Told of every read before it is served: where it goes and how many bytes it asks for.
    using ReadObserver = std::function<void(const std::uint8_t* at, std::size_t count)>;

    // The bytes are not copied: they must outlive the input.
    explicit MemoryInput(std::span<const std::uint8_t> bytes, ReadOutcome shortfall = ReadOutcome::endOfInput,
                         ReadObserver observer = {})
        : bytes(bytes), shortfall(shortfall), observer(std::move(observer)) {}

    ReadOutcome readFully(void* buffer, std::size_t count) override {
        if (observer)
            observer(static_cast<const std::uint8_t*>(buffer), count);
        const std::size_t available = std::min(count, bytes.size() - offset);
        if (available > 0)
            std::memcpy(buffer, bytes.data() + offset, available);
        offset += available;
        return available == count ? ReadOutcome::complete : shortfall;
    }

private:
    std::span<const std::uint8_t> bytes;
    ReadOutcome shortfall;
    ReadObserver observer;
    std::size_t offset = 0;
};

} // namespace ostrel::relay::test
