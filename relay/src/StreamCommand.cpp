#include "StreamCommand.hpp"

#include "MediaPacketIntake.hpp"
#include "ProgramOutput.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::relay {
namespace {

// Video goes to the camera, audio into the staging ring, every outcome into
// an acknowledgement line.
class ProgramOutputDispatch final : public PacketDispatch {
public:
    ProgramOutputDispatch(ProgramOutput& output, const Reporter& writeReport)
        : output(output), writeReport(writeReport) {
        for (const PacketKind kind : {PacketKind::video, PacketKind::audio}) {
            for (const bool accepted : {false, true})
                ackLines[slot(kind, accepted)] =
                    reportLine({{"ack", static_cast<std::uint32_t>(kind)}, {"accepted", accepted}});
        }
    }

    VideoFrameDestination videoDestination() override { return output.beginFrame(); }
    bool video() override { return output.endFrame(); }
    void abandonVideo() override { output.abandonFrame(); }
    bool audio(const AudioFrame* frames, std::size_t count) override {
        return output.pushAudio(frames, count);
    }
    void acknowledge(PacketKind kind, bool accepted) override { writeReport(ackLines[slot(kind, accepted)]); }

private:
    static std::size_t slot(PacketKind kind, bool accepted) {
        return (kind == PacketKind::video ? 0 : 2) + (accepted ? 1 : 0);
    }

    // The four possible acknowledgements, built once per run: a packet costs
    // no allocation on the bridge's side.
    std::array<std::string, 4> ackLines;
    ProgramOutput& output;
    const Reporter& writeReport;
};

} // namespace

int streamCommand(int inputDescriptor, const Reporter& writeReport) {
    // Outlives the output, whose unit records into it until it stops.
    const std::unique_ptr<AudioTrace> audioTrace = AudioTrace::fromEnvironment();
    std::optional<ProgramOutput> output;
    std::unique_ptr<std::uint8_t[]> payloadBuffer;
    std::optional<std::string> failure;
    try {
        output.emplace();
        output->traceAudio(audioTrace.get());
        output->start();
        writeReport(reportLine({{"state", "ready"}}));
        // Zero-filled, once per run, reused for every audio packet; video
        // goes straight into the camera's pixel buffers.
        payloadBuffer = std::make_unique<std::uint8_t[]>(payloadBufferBytes);
        // A video packet is a few megabytes: the pipe's default few pages
        // would cost a wake-up of this process (and of the host) per page run.
        widenPipe(inputDescriptor, programVideoFormat.frameBytes());
        DescriptorInput input(inputDescriptor);
        ProgramOutputDispatch dispatch(*output, writeReport);
        receiveMediaPackets(input, dispatch, payloadBuffer.get());
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Released before any error line, so a host that reads it may start the
    // next run at once and find both devices free.
    payloadBuffer.reset();
    output.reset();
    if (failure) {
        writeReport(reportLine({{"error", *failure}}));
        return 1;
    }
    return 0;
}

} // namespace ostrel::relay
