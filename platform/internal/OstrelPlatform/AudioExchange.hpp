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
        // Atomic words, because a late reader may copy while the server
        // rewrites the slot; it then sees the sequence change and drops what
        // it copied.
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

    // ---- The server's steps of cycle c (its device I/O thread) ----------

    // Step 1: the input of cycle c into its slot.
    void serveInput(std::uint64_t c, const float* samples, std::size_t count, double sampleTime,
                    std::uint64_t hostTime) {
        InputSlot& slot = input[c % inputSlots];
        // Overwrites cycle c - inputSlots: lost to a client that has not read it.
        if (c > inputSlots && consumedInputCycle.load(std::memory_order_acquire) < c - inputSlots)
            overrunCycles.fetch_add(1, std::memory_order_relaxed);
        slot.sequence.store(0, std::memory_order_relaxed);
        // Release per sample: a reader that sees a new sample also sees the
        // mark stored before it (and drops the copy).
        for (std::size_t i = 0; i < count; ++i)
            slot.samples[i].store(samples[i], std::memory_order_release);
        slot.sampleTime.store(sampleTime, std::memory_order_release);
        slot.hostTime.store(hostTime, std::memory_order_release);
        // Publishes the samples with their cycle.
        slot.sequence.store(c, std::memory_order_release);
        inputCycle.store(c, std::memory_order_release);
    }

    // Step 2: the client's output for cycle c, if it published it in time.
    // Cycle 1 asks for the first output; nothing was due before it.
    bool takeOutput(std::uint64_t c, float* into, std::size_t count) {
        // Acquire: the client's samples were written before it published.
        if (output.sequence.load(std::memory_order_acquire) == c) {
            std::memcpy(into, output.samples, count * sizeof(float));
            return true;
        }
        if (c > 1)
            missedCycles.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // Step 3: asks for cycle c + 1's output, to be mixed at `outputTime`.
    void announce(std::uint64_t c, double outputTime, std::uint64_t hostTime) {
        outputSampleTime.store(outputTime, std::memory_order_relaxed);
        outputHostTime.store(hostTime, std::memory_order_relaxed);
        cyclesServed.fetch_add(1, std::memory_order_relaxed);
        // Release: the input slot is written and the output slot read before
        // the client may read the one and rewrite the other.
        outputCycle.store(c + 1, std::memory_order_release);
    }

    // ---- The client's steps (its I/O thread) -------------------------------

    // The input of cycle `wanted`, if its slot still holds it; marks it consumed.
    bool readInput(std::uint64_t wanted, float* into, std::size_t count, double& sampleTime,
                   std::uint64_t& hostTime) {
        InputSlot& slot = input[wanted % inputSlots];
        if (slot.sequence.load(std::memory_order_acquire) != wanted)
            return false;
        // Acquire per sample, pairing with the server's release: after a
        // new sample the sequence below reads the mark or a later cycle.
        for (std::size_t i = 0; i < count; ++i)
            into[i] = slot.samples[i].load(std::memory_order_acquire);
        sampleTime = slot.sampleTime.load(std::memory_order_acquire);
        hostTime = slot.hostTime.load(std::memory_order_acquire);
        // The copy counts only if the slot still held the cycle after it.
        if (slot.sequence.load(std::memory_order_relaxed) != wanted)
            return false;
        consumedInputCycle.store(wanted, std::memory_order_release);
        return true;
    }

    // Publishes the output of cycle `cycle` (one the server asked for).
    void publishOutput(std::uint64_t cycle, const float* from, std::size_t count) {
        std::memcpy(output.samples, from, count * sizeof(float));
        output.sequence.store(cycle, std::memory_order_release);
    }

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
