// The packet loop of the "stream" command: reads media packets one at a
// time, checks each header before any payload byte is read, hands the
// payload on and acknowledges it. The input and the hand-over are
// interfaces so the same loop runs over standard input and ProgramOutput in
// the bridge, and over memory and fakes in tests and the fuzzer.
#pragma once

#include "AudioStagingRing.hpp"
#include "MediaPacket.hpp"
#include "ReadFully.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel::relay {

class PacketInput {
public:
    virtual ~PacketInput() = default;
    // Reads exactly `count` bytes or tells why not (see readFully).
    virtual ReadOutcome readFully(void* buffer, std::size_t count) = 0;
};

// Standard input in the bridge; any descriptor in tests. Does not own it.
class DescriptorInput final : public PacketInput {
public:
    explicit DescriptorInput(int descriptor) : descriptor(descriptor) {}
    ReadOutcome readFully(void* buffer, std::size_t count) override;

private:
    int descriptor;
};

// Where the payload of one video packet goes: the program format's height in
// rows of its bytesPerRow() bytes, row y at `rows` + y x `bytesPerRow` (never
// less than the format's bytesPerRow()). Without `rows` the frame is dropped: its payload
// is read and thrown away.
struct VideoFrameDestination {
    std::uint8_t* rows = nullptr;
    std::size_t bytesPerRow = programVideoFormat.bytesPerRow();
};

class PacketDispatch {
public:
    virtual ~PacketDispatch() = default;
    // Asked once a video header has passed its checks and before any byte of
    // its payload is read. Rows given here stay the dispatch's until video()
    // or abandonVideo() is called for them.
    virtual VideoFrameDestination videoDestination() = 0;
    // The whole payload is in the rows the last videoDestination() gave;
    // true when the frame was queued.
    virtual bool video() = 0;
    // The payload did not arrive completely: the rows the last
    // videoDestination() gave are no longer written; let them go unqueued.
    virtual void abandonVideo() = 0;
    // `count` program audio frames; true when all were admitted.
    virtual bool audio(const AudioFrame* frames, std::size_t count) = 0;
    // Called once per dispatched packet, in packet order, before the next
    // header is read.
    virtual void acknowledge(PacketKind kind, bool accepted) = 0;
};

// Runs until the input ends (or a read fails) at or inside a header, and
// then returns. Throws std::runtime_error "Invalid media packet" for a bad
// header and "Incomplete media packet" for a payload cut short (after
// abandonVideo() when rows were given for it); whatever the dispatch throws
// passes through unacknowledged. A video payload is read straight into the
// rows the dispatch gives, so an accepted frame is read once and copied
// never. `payloadBuffer` holds payloadBufferBytes and is aligned for
// AudioFrame: audio payloads are read into its start, and the payload of a
// dropped video frame passes through it in pieces. Allocates nothing. The
// calling thread only.
void receiveMediaPackets(PacketInput& input, PacketDispatch& dispatch, std::uint8_t* payloadBuffer);

} // namespace ostrel::relay
