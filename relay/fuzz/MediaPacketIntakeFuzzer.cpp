// Fuzzes the "stream" command's packet loop over an in-memory input. The
// first byte picks how the input runs short (bit 0: a failed read instead of
// the end of input); the rest is the byte stream the host would write. An
// independent walk over the same bytes says which documented outcome the run
// must end in and how many packets it must acknowledge; anything else, a
// crash or a leak stops the fuzzer.
#include "AudioStagingRing.hpp"
#include "MediaPacketIntake.hpp"
#include "MemoryInput.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using namespace ostrel;
using namespace ostrel::relay;
using test::MemoryInput;

// Video frames are given rows (tight or padded) or dropped in turn, and a
// frame given rows is ended or abandoned exactly once; audio goes through a
// real ring that a pull after every packet keeps moving, skip-ahead included.
class RingDispatch final : public PacketDispatch {
public:
    RingDispatch(AudioStagingRing& ring, std::uint8_t* frameMemory) : ring(ring), frameMemory(frameMemory) {}
    VideoFrameDestination videoDestination() override {
        if (rowsOut)
            std::abort();
        lastKind = PacketKind::video;
        ++dispatched;
        switch (dispatched % 3) {
        case 0:
            return {};
        case 1:
            rowsOut = true;
            return {frameMemory, programVideoFormat.bytesPerRow()};
        default:
            rowsOut = true;
            return {frameMemory, paddedBytesPerRow};
        }
    }
    bool video() override {
        if (!rowsOut)
            std::abort();
        rowsOut = false;
        checksum += frameMemory[0] + frameMemory[videoPayloadBytes - 1];
        return true;
    }
    void abandonVideo() override {
        if (!rowsOut)
            std::abort();
        rowsOut = false;
        ++abandoned;
    }
    bool audio(const AudioFrame* frames, std::size_t count) override {
        if (rowsOut)
            std::abort();
        lastKind = PacketKind::audio;
        ++dispatched;
        if (count < 1 || count > 4'096)
            std::abort();
        const bool admitted = ring.push(frames, count);
        ring.pull(pulled, 512);
        return admitted;
    }
    void acknowledge(PacketKind kind, bool) override {
        // One acknowledgement per dispatched packet, of its kind, right after
        // it, with no frame's rows still out.
        if (acknowledged + 1 != dispatched || kind != lastKind || rowsOut)
            std::abort();
        ++acknowledged;
    }

    static constexpr std::size_t paddedBytesPerRow = programVideoFormat.bytesPerRow() + 64;
    static constexpr std::size_t frameMemoryBytes = paddedBytesPerRow * programVideoFormat.height;
    std::size_t dispatched = 0;
    std::size_t acknowledged = 0;
    std::size_t abandoned = 0;
    bool rowsOut = false;
    unsigned checksum = 0;

private:
    AudioStagingRing& ring;
    std::uint8_t* frameMemory;
    PacketKind lastKind{};
    AudioFrame pulled[512];
};

enum class Outcome { endOfInput, invalid, incomplete };

struct Expectation {
    Outcome outcome;
    std::size_t packets;
    bool cutVideo = false; // the packet cut short is a video frame
};

// The packet rules, written out plainly.
Expectation walk(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    std::size_t packets = 0;
    for (;;) {
        if (size - offset < 12)
            return {Outcome::endOfInput, packets, false};
        const std::uint8_t* header = data + offset;
        const std::uint32_t kind =
            header[4] | header[5] << 8 | header[6] << 16 | std::uint32_t(header[7]) << 24;
        const std::uint32_t length =
            header[8] | header[9] << 8 | header[10] << 16 | std::uint32_t(header[11]) << 24;
        const bool magic = header[0] == 'O' && header[1] == 'S' && header[2] == 'T' && header[3] == '1';
        const bool video = kind == 1 && length == programVideoFormat.frameBytes();
        const bool audio = kind == 2 && length >= 8 && length <= 32'768 && length % 8 == 0;
        if (!magic || !(video || audio))
            return {Outcome::invalid, packets, false};
        offset += 12;
        if (size - offset < length)
            return {Outcome::incomplete, packets, video};
        offset += length;
        ++packets;
    }
}

std::uint8_t* payloadBuffer() {
    static const auto buffer = std::make_unique<std::uint8_t[]>(payloadBufferBytes);
    return buffer.get();
}

std::uint8_t* frameMemory() {
    static const auto memory = std::make_unique<std::uint8_t[]>(RingDispatch::frameMemoryBytes);
    return memory.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const ReadOutcome shortfall = (data[0] & 1) != 0 ? ReadOutcome::failed : ReadOutcome::endOfInput;
    const std::uint8_t* stream = data + 1;
    const std::size_t streamSize = size - 1;

    // A new ring for every input, so each run is reproducible on its own,
    // built in place: allocating 128 KiB per run would dominate the fuzzer's time.
    alignas(AudioStagingRing) static std::uint8_t ringStorage[sizeof(AudioStagingRing)];
    auto* ring = new (ringStorage) AudioStagingRing;
    RingDispatch dispatch(*ring, frameMemory());
    MemoryInput input({stream, streamSize}, shortfall);
    Outcome outcome = Outcome::endOfInput;
    try {
        receiveMediaPackets(input, dispatch, payloadBuffer());
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        if (message == "Invalid media packet")
            outcome = Outcome::invalid;
        else if (message == "Incomplete media packet")
            outcome = Outcome::incomplete;
        else
            std::abort();
    }

    ring->~AudioStagingRing();

    // A video frame cut short was begun but not acknowledged, and gives back
    // the rows it was given (every third frame is dropped and gets none).
    const Expectation expected = walk(stream, streamSize);
    const std::size_t begun = expected.packets + (expected.cutVideo ? 1 : 0);
    const bool rowsGiven = expected.cutVideo && begun % 3 != 0;
    if (outcome != expected.outcome || dispatch.dispatched != begun ||
        dispatch.acknowledged != expected.packets || dispatch.rowsOut ||
        dispatch.abandoned != (rowsGiven ? 1u : 0u))
        std::abort();
    return 0;
}
