// The shared memory through which one client's I/O (a player, a recorder or
// both) meets the machine's audio server, one cycle at a time. The client
// makes it (a memfd of sizeof(AudioExchange)) and an eventfd; both go to the
// server through the platform service. The server maps the memory and writes
// the eventfd once per cycle to wake the client's I/O thread.
//
// Timeline of device cycle c of a client (the client's own count, from 1 at
// its attachment; the server's I/O thread runs the cycle at its host time):
//
//   1. Recorders: the server has read the device's input stream (read-input,
//      process-input) at the cycle's input sample time; it copies that into
//      `input[c % inputSlots]` and publishes `inputCycle = c`.
//   2. Players: the server takes the output that the client published for
//      cycle c (`output.sequence == c`); anything else (late, or nothing) is
//      silence for the client's part of cycle c, and `missedCycles` counts
//      it. The server never waits for a client.
//   3. It publishes `outputCycle = c + 1`, with the output sample time at
//      which that output will be mixed, and wakes the client.
//   4. Once every client has had its turn, the sum of the players' output
//      goes to the device's output stream (process-mix, write-mix) at the
//      cycle's output sample time.
//
// So a player, woken at cycle c, has until the start of cycle c + 1 (one
// period: 10.67 ms for 512 frames at 48 kHz) to publish its output for
// c + 1: that is the deadline. What it renders then is mixed in cycle c + 1
// at that cycle's output sample time, and recorders hear it 1,024 frames
// (the plug-in's loopback) later in input sample time. A client's cycle 1
// is the first device cycle after its start: it contributes nothing there
// (nothing was asked of it yet, so nothing is missed) and is asked for
// cycle 2, from which on every cycle it was asked for is heard. A recorder finds cycle c's input once woken
// at cycle c; it must read it before the server comes round to the slot again `inputSlots` cycles later
// (`overrunCycles` counts input cycles overwritten before the client marked them consumed; the client itself
// sees the gap in the cycle numbers).
//
// Thread roles: the server's device I/O thread writes what the server owns
// (`inputCycle`, `outputCycle`, the sample times, the input slots, the
// counters); the client's I/O thread writes `output`, `consumedInputCycle`.
// The output slot is plain memory: the client writes it only between the
// server's announcement of a cycle and its own publication of that cycle,
// and the server reads it only after that publication and before the next
// announcement. Input slots are a sequence lock: a reader copies, then
// checks that the sequence still holds the cycle it wanted. Nothing here
// locks or allocates; every atomic is lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace ostrel::platform {

struct AudioExchange {
    static constexpr std::uint32_t magic = 0x4F415831; // 'OAX1'
    static constexpr std::uint32_t maxFrames = 4096;
    static constexpr std::uint32_t maxChannels = 2;
    static constexpr std::uint32_t inputSlots = 8;

    struct alignas(64) InputSlot {
        // 0 while the server rewrites the slot; else the cycle it holds.
        std::atomic<std::uint64_t> sequence{0};
        std::atomic<double> sampleTime{0};
        std::atomic<std::uint64_t> hostTime{0};
        // Atomic words (relaxed, ordered by `sequence` and fences), because a
        // late reader may copy while the server rewrites the slot; it then
        // sees the sequence change and drops what it copied.
        std::atomic<float> samples[maxFrames * maxChannels];
    };
    struct alignas(64) OutputSlot {
        // The cycle whose output `samples` holds, published after them.
        std::atomic<std::uint64_t> sequence{0};
        float samples[maxFrames * maxChannels];
    };

    // Written once by the client before it hands the memory over.
    std::uint32_t layout = 0;
    std::uint32_t frames = 0;
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;

    // Server to client. Release by the server after the slot or the sample
    // time it announces; acquire by the client before reading them.
    alignas(64) std::atomic<std::uint64_t> inputCycle{0};
    std::atomic<std::uint64_t> outputCycle{0};
    // Relaxed: ordered by `outputCycle`; a client that reads late may see
    // the next cycle's values, which only describe a later cycle.
    std::atomic<double> outputSampleTime{0};
    std::atomic<std::uint64_t> outputHostTime{0};
    // Counters (relaxed: statistics, read by either side at any time).
    std::atomic<std::uint64_t> cyclesServed{0};
    std::atomic<std::uint64_t> missedCycles{0};
    std::atomic<std::uint64_t> overrunCycles{0};

    // Client to server.
    alignas(64) std::atomic<std::uint64_t> consumedInputCycle{0};

    InputSlot input[inputSlots];
    OutputSlot output;

    bool fits(std::uint32_t wantedFrames, std::uint32_t inChannels, std::uint32_t outChannels) const {
        return layout == magic && frames == wantedFrames && frames <= maxFrames &&
               inputChannels == inChannels && outputChannels == outChannels && inChannels <= maxChannels &&
               outChannels <= maxChannels;
    }
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<double>::is_always_lock_free &&
                  std::atomic<float>::is_always_lock_free,
              "the exchange is shared between processes and must not depend on a lock");

} // namespace ostrel::platform
