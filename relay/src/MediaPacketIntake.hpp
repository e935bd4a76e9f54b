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

class PacketDispatch {
public:
    virtual ~PacketDispatch() = default;
    // One program video frame of videoPayloadBytes; true when it was queued.
    virtual bool video(const std::uint8_t* frame) = 0;
    // `count` program audio frames; true when all were admitted.
    virtual bool audio(const AudioFrame* frames, std::size_t count) = 0;
    // Called once per dispatched packet, in packet order, before the next
    // header is read.
    virtual void acknowledge(PacketKind kind, bool accepted) = 0;
};

// Runs until the input ends (or a read fails) at or inside a header, and
// then returns. Throws std::runtime_error "Invalid media packet" for a bad
// header and "Incomplete media packet" for a payload cut short; whatever the
// dispatch throws passes through unacknowledged. `payloadBuffer` holds
// payloadBufferBytes and is aligned for AudioFrame; every payload is read
// into its start. Allocates nothing. The calling thread only.
void receiveMediaPackets(PacketInput& input, PacketDispatch& dispatch, std::uint8_t* payloadBuffer);

} // namespace ostrel::relay
