#include "MediaPacketIntake.hpp"

#include "PacketBytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::relay {
namespace {

using test::appendAudio;
using test::appendHeader;
using test::appendVideo;
using test::Bytes;

// One log for reads and dispatches, so tests can see their order.
using EventLog = std::vector<std::string>;

// Serves bytes from memory; when they run out inside a read, gives what is
// left and then `shortfall` (end of input or a failed read).
class MemoryInput final : public PacketInput {
public:
    MemoryInput(Bytes bytes, EventLog& log, ReadOutcome shortfall = ReadOutcome::endOfInput)
        : bytes(std::move(bytes)), log(log), shortfall(shortfall) {}

    ReadOutcome readFully(void* buffer, std::size_t count) override {
        log.push_back("read " + std::to_string(count));
        const std::size_t available = std::min(count, bytes.size() - offset);
        if (available > 0)
            std::memcpy(buffer, bytes.data() + offset, available);
        offset += available;
        return available == count ? ReadOutcome::complete : shortfall;
    }

private:
    Bytes bytes;
    EventLog& log;
    ReadOutcome shortfall;
    std::size_t offset = 0;
};

class RecordingDispatch final : public PacketDispatch {
public:
    explicit RecordingDispatch(EventLog& log) : log(log) {}

    bool video(const std::uint8_t* frame) override {
        log.push_back("video");
        videoFrames.push_back(frame);
        if (throwOnVideo)
            throw std::runtime_error(*throwOnVideo);
        return nextResult();
    }
    bool audio(const AudioFrame* frames, std::size_t count) override {
        log.push_back("audio " + std::to_string(count));
        AudioFrame first{};
        AudioFrame last{};
        std::memcpy(&first, frames, sizeof first);
        std::memcpy(&last, frames + count - 1, sizeof last);
        audioFirstSamples.push_back(first.left);
        audioLastSamples.push_back(last.right);
        return nextResult();
    }
    void acknowledge(PacketKind kind, bool accepted) override {
        log.push_back("ack " + std::to_string(static_cast<unsigned>(kind)) + (accepted ? " true" : " false"));
    }

    std::vector<bool> results; // returned in turn; true once they run out
    std::optional<std::string> throwOnVideo;
    std::vector<const std::uint8_t*> videoFrames;
    std::vector<float> audioFirstSamples;
    std::vector<float> audioLastSamples;

private:
    bool nextResult() {
        if (next < results.size())
            return results[next++];
        return true;
    }
    EventLog& log;
    std::size_t next = 0;
};

class MediaPacketIntakeTest : public ::testing::Test {
protected:
    // Runs the intake; returns the message it threw, or nothing when it returned.
    std::optional<std::string> run(Bytes bytes, ReadOutcome shortfall = ReadOutcome::endOfInput) {
        MemoryInput input(std::move(bytes), log, shortfall);
        try {
            receiveMediaPackets(input, dispatch, payloadBuffer.get());
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    EventLog log;
    RecordingDispatch dispatch{log};
    std::unique_ptr<std::uint8_t[]> payloadBuffer = std::make_unique<std::uint8_t[]>(payloadBufferBytes);
};

TEST_F(MediaPacketIntakeTest, ChecksTheWholeHeaderBeforeReadingAnyPayloadByte) {
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::uint32_t length;
        std::array<std::uint8_t, 4> magic;
        bool valid;
    };
    const std::array<std::uint8_t, 4> ost1 = mediaPacketMagic;
    const Case cases[] = {
        {"video frame", 1, 3'686'400, ost1, true},
        {"one audio frame", 2, 8, ost1, true},
        {"4,096 audio frames", 2, 32'768, ost1, true},
        {"audio, 100 frames", 2, 800, ost1, true},
        {"audio length 0", 2, 0, ost1, false},
        {"audio length 12, not whole frames", 2, 12, ost1, false},
        {"audio length 4", 2, 4, ost1, false},
        {"audio length 32,776, 4,097 frames", 2, 32'776, ost1, false},
        {"audio with a video length", 2, 3'686'400, ost1, false},
        {"video one byte short", 1, 3'686'399, ost1, false},
        {"video one byte long", 1, 3'686'401, ost1, false},
        {"video with an audio length", 1, 8, ost1, false},
        {"kind 0", 0, 8, ost1, false},
        {"kind 3", 3, 8, ost1, false},
        {"kind with high bits", 0x0100'0002, 8, ost1, false},
        {"largest length", 2, 0xFFFF'FFF8, ost1, false},
        {"magic reversed", 2, 8, {'1', 'T', 'S', 'O'}, false},
        {"magic in lower case", 2, 8, {'o', 's', 't', '1'}, false},
        {"magic of zeros", 2, 8, {0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Bytes stream;
        appendHeader(stream, c.kind, c.length, c.magic);
        // Enough payload for the valid ones; the invalid ones must not touch it.
        stream.resize(stream.size() + std::min<std::size_t>(c.length, payloadBufferBytes), 0x5A);

        const auto error = run(stream);

        if (c.valid) {
            EXPECT_EQ(error, std::nullopt);
            const std::string dispatched = c.kind == 1 ? "video" : "audio " + std::to_string(c.length / 8);
            EXPECT_EQ(log, (EventLog{"read 12", "read " + std::to_string(c.length), dispatched,
                                     "ack " + std::to_string(c.kind) + " true", "read 12"}));
        } else {
            EXPECT_EQ(error, "Invalid media packet");
            EXPECT_EQ(log, EventLog{"read 12"});
        }
    }
}

TEST_F(MediaPacketIntakeTest, EndsQuietlyAtOrInsideAHeaderAndFailsInsideAPayload) {
    Bytes audioPacket;
    appendAudio(audioPacket, 4);
    struct Case {
        const char* name;
        Bytes stream;
        ReadOutcome shortfall;
        std::optional<std::string> error;
        std::size_t acknowledgements;
    };
    const auto cut = [&](std::size_t keep, std::size_t packets = 0) {
        Bytes stream;
        for (std::size_t i = 0; i < packets; ++i)
            stream.insert(stream.end(), audioPacket.begin(), audioPacket.end());
        stream.insert(stream.end(), audioPacket.begin(), audioPacket.begin() + keep);
        return stream;
    };
    const Case cases[] = {
        {"no input at all", {}, ReadOutcome::endOfInput, std::nullopt, 0},
        {"5 bytes of a header", cut(5), ReadOutcome::endOfInput, std::nullopt, 0},
        {"11 bytes of a header", cut(11), ReadOutcome::endOfInput, std::nullopt, 0},
        {"a read fails inside a header", cut(5), ReadOutcome::failed, std::nullopt, 0},
        {"a read fails at a header", cut(0, 2), ReadOutcome::failed, std::nullopt, 2},
        {"two packets, then 5 bytes", cut(5, 2), ReadOutcome::endOfInput, std::nullopt, 2},
        {"a header without payload", cut(12), ReadOutcome::endOfInput, "Incomplete media packet", 0},
        {"payload one byte short", cut(12 + 31, 1), ReadOutcome::endOfInput, "Incomplete media packet", 1},
        {"a read fails inside a payload", cut(20), ReadOutcome::failed, "Incomplete media packet", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(run(c.stream, c.shortfall), c.error);
        EXPECT_EQ(
            std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("ack"); }),
            static_cast<long>(c.acknowledgements));
    }
}

TEST_F(MediaPacketIntakeTest, DispatchesEachPacketFromTheBufferStartAndAcknowledgesItBeforeTheNextHeader) {
    Bytes stream;
    appendVideo(stream, 3);
    appendAudio(stream, 1, 10.0f);
    appendAudio(stream, 4'096, 100.0f);
    appendVideo(stream, 9);
    dispatch.results = {true, false, true, false};

    EXPECT_EQ(run(stream), std::nullopt);

    EXPECT_EQ(log, (EventLog{"read 12", "read 3686400", "video", "ack 1 true",    //
                             "read 12", "read 8", "audio 1", "ack 2 false",       //
                             "read 12", "read 32768", "audio 4096", "ack 2 true", //
                             "read 12", "read 3686400", "video", "ack 1 false", "read 12"}));
    ASSERT_EQ(dispatch.videoFrames.size(), 2u);
    EXPECT_EQ(dispatch.videoFrames[0], payloadBuffer.get());
    EXPECT_EQ(dispatch.videoFrames[1], payloadBuffer.get());
    // The second video frame is the one the buffer holds now, byte for byte.
    const Bytes expected = test::videoFrame(9);
    EXPECT_EQ(std::memcmp(payloadBuffer.get(), expected.data(), expected.size()), 0);
    EXPECT_EQ(dispatch.audioFirstSamples, (std::vector<float>{10.0f, 100.0f}));
    EXPECT_EQ(dispatch.audioLastSamples, (std::vector<float>{-10.0f, -4'195.0f}));
}

TEST_F(MediaPacketIntakeTest, AFailingDispatchEndsTheRunUnacknowledged) {
    Bytes stream;
    appendAudio(stream, 2);
    appendVideo(stream, 1);
    appendAudio(stream, 2);
    dispatch.throwOnVideo = "Allocate frame (-6690)";

    EXPECT_EQ(run(stream), "Allocate frame (-6690)");

    EXPECT_EQ(log,
              (EventLog{"read 12", "read 16", "audio 2", "ack 2 true", "read 12", "read 3686400", "video"}));
}

TEST(MediaPacketHeader, EncodesAndDecodesLittleEndian) {
    const auto bytes = encodeMediaPacketHeader(PacketKind::audio, 0x0102'0304);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 12>{'O', 'S', 'T', '1', 2, 0, 0, 0, 4, 3, 2, 1}));
    const MediaPacketHeader header = decodeMediaPacketHeader(bytes);
    EXPECT_EQ(header.magic, mediaPacketMagic);
    EXPECT_EQ(header.kind, 2u);
    EXPECT_EQ(header.length, 0x0102'0304u);
}

} // namespace
} // namespace ostrel::relay
