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
//      cycle c (`output[c % outputSlots].sequence == c`); anything else
//      (late, or nothing) is silence for the client's part of cycle c, and
//      `missedCycles` counts it. The server never waits for a client.
//   3. It publishes `outputCycle = c + outputLead`, with the output sample
//      time at which that output will be mixed, and wakes the client.
//   4. Once every client has had its turn, the sum of the players' output
//      goes to the device's output stream (process-mix, write-mix) at the
//      cycle's output sample time.
//
// So a player, woken at cycle c, renders the output of cycle c + 2 and has
// until the start of that cycle (two periods: 21.33 ms for 512 frames at
// 48 kHz) to publish it: that is the deadline. One period would be the
// least delay, but a machine that now and then stalls a thread for more than
// a period (a virtual machine's vCPU, a page fault) would then make a player
// miss; the second period costs 10.67 ms of delay and absorbs such a stall.
// What it renders is mixed in cycle c + 2 at that cycle's output sample
// time, and recorders hear it 1,024 frames (the plug-in's loopback) later in
// input sample time. A player woken late finds several cycles announced and
// renders each of them, oldest first (at most `outputSlots`), so that its
// program keeps its place in time: one whose cycle has passed was missed and
// is dropped, as a late cycle must be. A client's cycles 1 and 2 are the
// first device cycles after its start: it contributes nothing there
// (nothing was asked of it yet, so nothing is missed) and is asked for
// cycle 3 at cycle 1, from which on every cycle it was asked for is heard.
// A recorder finds cycle c's input once woken at cycle c; it must read it
// before the server comes round to the slot again `inputSlots` cycles later
// (`overrunCycles` counts input cycles overwritten before the client marked
// them consumed; the client itself sees the gap in the cycle numbers).
//
// Thread roles: the server's device I/O thread writes what the server owns
// (`inputCycle`, `outputCycle`, the sample times, the input slots, the
// counters); the client's I/O thread writes the output slots' samples and
// sequences and `consumedInputCycle`. An output slot's samples are plain
// memory: the client writes the slot of cycle k only after the server
// announced k, and the server reads it only in cycle k, after the client
// published k; the slot is next written for cycle k + outputSlots, announced
// only after the server's cycle k is over (outputSlots > outputLead).
// Input slots are a sequence lock: a reader copies, then checks that the
// sequence still holds the cycle it wanted. Nothing here locks or
// allocates; every atomic is lock-free.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace ostrel::platform {

struct AudioExchange {
    static constexpr std::uint32_t magic = 0x4F415832; // 'OAX2'
    static constexpr std::uint32_t maxFrames = 4096;
    static constexpr std::uint32_t maxChannels = 2;
    static constexpr std::uint32_t inputSlots = 8;
    // How many cycles ahead a player renders, and how many of its cycles can
    // be waiting for the server at once.
    static constexpr std::uint64_t outputLead = 2;
    static constexpr std::uint32_t outputSlots = 4;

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
        // Where the last cycle announced for this slot will be mixed. Relaxed:
        // ordered by `outputCycle`; a client so late that the server announced
        // the slot's next cycle meanwhile reads that one's, for a cycle that
        // is dropped anyway.
        std::atomic<double> sampleTime{0};
        std::atomic<std::uint64_t> hostTime{0};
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
    // Counters (relaxed: statistics, read by either side at any time).
    std::atomic<std::uint64_t> cyclesServed{0};
    std::atomic<std::uint64_t> missedCycles{0};
    std::atomic<std::uint64_t> overrunCycles{0};

    // Client to server.
    alignas(64) std::atomic<std::uint64_t> consumedInputCycle{0};

    InputSlot input[inputSlots];
    OutputSlot output[outputSlots];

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
    // Cycle 1 asks for the first output; nothing was due before it came.
    bool takeOutput(std::uint64_t c, float* into, std::size_t count) {
        const OutputSlot& slot = output[c % outputSlots];
        // Acquire: the client's samples were written before it published.
        if (slot.sequence.load(std::memory_order_acquire) == c) {
            std::memcpy(into, slot.samples, count * sizeof(float));
            return true;
        }
        if (c > outputLead)
            missedCycles.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // Step 3: asks for cycle c + outputLead's output, to be mixed at
    // `outputTime` (its host time `hostTime`).
    void announce(std::uint64_t c, double outputTime, std::uint64_t hostTime) {
        OutputSlot& slot = output[(c + outputLead) % outputSlots];
        slot.sampleTime.store(outputTime, std::memory_order_relaxed);
        slot.hostTime.store(hostTime, std::memory_order_relaxed);
        cyclesServed.fetch_add(1, std::memory_order_relaxed);
        // Release: the input slot is written and the output slot read before
        // the client may read the one and rewrite the other.
        outputCycle.store(c + outputLead, std::memory_order_release);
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

    // Where the output of cycle `cycle` (one the server asked for) will be mixed.
    void outputTime(std::uint64_t cycle, double& sampleTime, std::uint64_t& hostTime) const {
        const OutputSlot& slot = output[cycle % outputSlots];
        sampleTime = slot.sampleTime.load(std::memory_order_relaxed);
        hostTime = slot.hostTime.load(std::memory_order_relaxed);
    }

    // The cycles a client woken now renders, oldest first: those announced
    // since `lastRendered`, of which no more than the slots (the oldest of a
    // longer run were long missed); none before the first one asked for.
    static std::uint64_t firstToRender(std::uint64_t lastRendered, std::uint64_t announced) {
        const std::uint64_t oldestInSlots = announced >= outputSlots ? announced - outputSlots + 1 : 1;
        return std::max({lastRendered + 1, oldestInSlots, outputLead + 1});
    }

    // Publishes the output of cycle `cycle` (one the server asked for).
    void publishOutput(std::uint64_t cycle, const float* from, std::size_t count) {
        OutputSlot& slot = output[cycle % outputSlots];
        std::memcpy(slot.samples, from, count * sizeof(float));
        slot.sequence.store(cycle, std::memory_order_release);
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
