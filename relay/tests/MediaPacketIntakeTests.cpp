/*
 * Feeds receiveMediaPackets() packet streams from memory and checks what it reads, hands on and
 * throws. MemoryInput reports its reads and RecordingDispatch its calls to the same log, so a test
 * can compare the whole sequence. That sequence is a 12-byte header, its check, then the payload:
 * audio goes through the payload buffer to audio(), video straight into the rows
 * videoDestination() gives, or through the payload buffer when it gives none. An acknowledgement
 * closes the packet before the next header is read. Streams cut short and a throwing dispatch show
 * how a run ends early.
 */
#include "MediaPacketIntake.hpp"

#include "MemoryInput.hpp"
#include "PacketBytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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
using test::MemoryInput;

// One log for reads and dispatches, so tests can see their order.
using EventLog = std::vector<std::string>;

// One read the intake asked for: where to and how many bytes.
struct Read {
    // Only compared with the bounds of a memory range, never read through.
    const std::uint8_t* at;
    std::size_t count;
};

// Gives the intake a frame memory of its own, with rows as wide as
// `bytesPerRow` and every byte 0xEE before anything is written.
class RecordingDispatch final : public PacketDispatch {
public:
    explicit RecordingDispatch(EventLog& log) : log(log) {}

    // Refills the whole memory, so bytes of an earlier frame cannot pass for new ones. Call it
    // between runs only: the assignment may move the memory that videoDestination() has handed
    // out.
    void useBytesPerRow(std::size_t rowBytes) {
        bytesPerRow = rowBytes;
        frameMemory.assign(rowBytes * programVideoFormat.height, 0xEE);
    }

    // Answers from the start of `answers` again (see `results`).
    void restartResults(std::vector<bool> answers) {
        results = std::move(answers);
        // Without this a second case would go on where the last one stopped: after two answers, at
        // index 2, past the end of a new list of two, and every answer would be true.
        next = 0;
    }

    // Logs before it throws, so the log shows how far the intake came. A throw uses up no answer.
    VideoFrameDestination videoDestination() override {
        log.push_back("destination");
        if (throwOnVideo)
            throw std::runtime_error(*throwOnVideo);
        // A destination without rows tells the intake to drop the frame, but its payload must
        // still be read.
        if (!nextResult())
            return {};
        return {frameMemory.data(), bytesPerRow};
    }
    // Takes no answer from the results: the frame used up its own in videoDestination().
    bool video() override {
        log.push_back("video");
        return true;
    }
    void abandonVideo() override { log.push_back("abandon"); }
    // Needs at least one frame, since it looks at frames[count - 1]; the intake refuses an audio
    // length of 0 at the header. The left sample of the first frame and the right sample of the
    // last are kept, which covers both ends of the block and both channels.
    bool audio(const AudioFrame* frames, std::size_t count) override {
        log.push_back("audio " + std::to_string(count));
        AudioFrame first{};
        AudioFrame last{};
        // Copying the bytes out works whatever the alignment of the payload memory.
        std::memcpy(&first, frames, sizeof first);
        std::memcpy(&last, frames + count - 1, sizeof last);
        audioFirstSamples.push_back(first.left);
        audioLastSamples.push_back(last.right);
        return nextResult();
    }
    void acknowledge(PacketKind kind, bool accepted) override {
        log.push_back("ack " + std::to_string(static_cast<unsigned>(kind)) + (accepted ? " true" : " false"));
    }

    // Returned in turn by audio(), and for video whether rows are given
    // (false drops the frame); true once they run out.
    std::vector<bool> results;
    std::optional<std::string> throwOnVideo;
    std::vector<float> audioFirstSamples;
    std::vector<float> audioLastSamples;
    std::size_t bytesPerRow = programVideoFormat.bytesPerRow();
    Bytes frameMemory = Bytes(programVideoFormat.frameBytes(), 0xEE);

private:
    // Audio and video share one list, so as long as nothing throws, answer number i belongs to
    // packet number i of the run.
    bool nextResult() {
        if (next < results.size())
            return results[next++];
        return true;
    }
    EventLog& log;
    std::size_t next = 0;
};

// Built anew for each test but not for each case in a table: log, reads and the dispatch carry
// over from one run to the next, so a loop has to reset what it checks.
class MediaPacketIntakeTest : public ::testing::Test {
protected:
    // Runs the intake; returns the message it threw, or nothing when it returned.
    std::optional<std::string> run(Bytes bytes, ReadOutcome shortfall = ReadOutcome::endOfInput) {
        // The callback also runs for a read that the input cannot fill, which is why a log ends in
        // the header read that found no more packets. The shortfall is the outcome such a read
        // returns.
        MemoryInput input(bytes, shortfall, [this](const std::uint8_t* at, std::size_t count) {
            log.push_back("read " + std::to_string(count));
            reads.push_back({at, count});
        });
        try {
            receiveMediaPackets(input, dispatch, payloadBuffer.get());
        } catch (const std::runtime_error& error) {
            // Other exception types are not caught here and fail the test.
            return std::string(error.what());
        }
        return std::nullopt;
    }

    // Bytes read into [begin, begin + size), and whether every read of
    // those fell wholly inside it.
    std::size_t bytesReadInto(const std::uint8_t* begin, std::size_t size) const {
        std::size_t total = 0;
        for (const Read& read : reads) {
            // The start address decides whether a read belongs to the range; the check below then
            // catches one that begins inside and runs over the end.
            if (read.at >= begin && read.at < begin + size) {
                EXPECT_LE(read.at + read.count, begin + size) << "a read runs past its memory";
                // Adds the bytes asked for, which equal the bytes delivered only when no read came
                // short.
                total += read.count;
            }
        }
        return total;
    }

    // Must stay declared before the dispatch, which is built with a reference to it.
    EventLog log;
    std::vector<Read> reads;
    RecordingDispatch dispatch{log};
    std::unique_ptr<std::uint8_t[]> payloadBuffer = std::make_unique<std::uint8_t[]>(payloadBufferBytes);
};

TEST_F(MediaPacketIntakeTest, ChecksTheWholeHeaderBeforeReadingAnyPayloadByte) {
    struct Case {
        const char* name;
        // A plain number rather than a PacketKind, so that kinds outside the enum can be sent.
        // 0x0100'0002 would pass for audio if only its low byte were compared.
        std::uint32_t kind;
        std::uint32_t length;
        std::array<std::uint8_t, 4> magic;
        bool valid;
    };
    const std::array<std::uint8_t, 4> ost1 = mediaPacketMagic;
    // An audio frame has 8 bytes, so valid audio lengths are the multiples of 8 from 8 to 4,096 x
    // 8 = 32,768. The next multiple, 32,776, is already refused. 0xFFFF'FFF8 is a multiple of 8 as
    // well, so only the upper limit can stop it. Video has a single valid length, the whole frame.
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
        // What follows the header is capped at one video frame, or the largest length would ask
        // for a stream of almost 4 GiB.
        Bytes stream;
        appendHeader(stream, c.kind, c.length, c.magic);
        // Enough payload for the valid ones; the invalid ones must not touch it.
        stream.resize(stream.size() + std::min<std::size_t>(c.length, programVideoFormat.frameBytes()), 0x5A);

        const auto error = run(stream);

        if (c.valid) {
            EXPECT_EQ(error, std::nullopt);
            // The last read of 12 bytes is the attempt at another header, which meets the end of
            // the input. For the audio length 800 the entries between are a read of 800 and "audio
            // 100".
            const EventLog expected =
                c.kind == 1
                    ? EventLog{"read 12", "destination", "read 3686400", "video", "ack 1 true", "read 12"}
                    : EventLog{"read 12", "read " + std::to_string(c.length),
                               "audio " + std::to_string(c.length / 8), "ack 2 true", "read 12"};
            EXPECT_EQ(log, expected);
        } else {
            EXPECT_EQ(error, "Invalid media packet");
            // One header read and nothing after it: no payload, no destination, no
            // acknowledgement.
            EXPECT_EQ(log, EventLog{"read 12"});
        }
    }
}

TEST_F(MediaPacketIntakeTest, EndsQuietlyAtOrInsideAHeaderAndFailsInsideAPayload) {
    Bytes audioPacket;
    // 12 bytes of header and 4 x 8 = 32 bytes of payload, 44 in all; the cuts below count from the
    // start of these.
    appendAudio(audioPacket, 4);
    struct Case {
        const char* name;
        Bytes stream;
        ReadOutcome shortfall;
        std::optional<std::string> error;
        std::size_t acknowledgements;
    };
    // Puts whole packets first, then the leading bytes of one more. cut(12 + 31, 1) gives 44 + 43
    // bytes: one complete packet and one that lacks its last byte.
    const auto cut = [&](std::size_t keep, std::size_t packets = 0) {
        Bytes stream;
        for (std::size_t i = 0; i < packets; ++i)
            stream.insert(stream.end(), audioPacket.begin(), audioPacket.end());
        stream.insert(stream.end(), audioPacket.begin(), audioPacket.begin() + keep);
        return stream;
    };
    // The border lies at 12 bytes. With 11 the header is unfinished and the run returns normally;
    // with 12 a payload has been announced, and missing all of it is an error. Whether the input
    // ended or a read failed makes no difference on either side.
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

TEST_F(MediaPacketIntakeTest, DispatchesEachPacketAndAcknowledgesItBeforeTheNextHeader) {
    Bytes stream;
    appendVideo(stream, 3);
    appendAudio(stream, 1, 10.0f);
    appendAudio(stream, 4'096, 100.0f);
    // Dropped by the fourth answer, so the frame memory must still hold frame 3 at the end.
    appendVideo(stream, 9);
    // The refused audio block is read and handed over like the others; a refusal only changes its
    // acknowledgement and does not end the run.
    dispatch.results = {true, false, true, false};

    EXPECT_EQ(run(stream), std::nullopt);

    // The dropped frame's payload leaves the input through the payload buffer, piece by piece.
    EventLog discarded;
    // Reads of a full payload buffer until less than that is left, then one read for the rest.
    for (std::size_t left = programVideoFormat.frameBytes(); left > 0;
         left -= std::min(left, payloadBufferBytes))
        discarded.push_back("read " + std::to_string(std::min(left, payloadBufferBytes)));
    EventLog expected{"read 12", "destination", "read 3686400", "video",       "ack 1 true", //
                      "read 12", "read 8",      "audio 1",      "ack 2 false",               //
                      "read 12", "read 32768",  "audio 4096",   "ack 2 true",                //
                      "read 12", "destination"};
    expected.insert(expected.end(), discarded.begin(), discarded.end());
    expected.insert(expected.end(), {"ack 1 false", "read 12"});
    EXPECT_EQ(log, expected);
    // The accepted frame is in the dispatch's memory, byte for byte.
    EXPECT_EQ(dispatch.frameMemory, test::videoFrame(3));
    EXPECT_EQ(dispatch.audioFirstSamples, (std::vector<float>{10.0f, 100.0f}));
    // The right sample of the last frame is -(start + count - 1): -(10 + 0) = -10 for the single
    // frame and -(100 + 4,095) = -4,195 for the long block.
    EXPECT_EQ(dispatch.audioLastSamples, (std::vector<float>{-10.0f, -4'195.0f}));
}

TEST_F(MediaPacketIntakeTest, ReadsAnAcceptedFrameStraightIntoItsRowsAndNowhereElse) {
    struct Case {
        const char* name;
        std::size_t bytesPerRow;
        std::size_t payloadReads; // one for tight rows, one per row for padded ones
    };
    // Tight rows lie end to end, so one read can fill the frame. With padding between them each
    // row needs a read of its own, or pixels would land in the padding.
    const Case cases[] = {
        {"tight rows", programVideoFormat.bytesPerRow(), 1},
        {"rows padded by 192 bytes", programVideoFormat.bytesPerRow() + 192, programVideoFormat.height},
        {"rows padded to 8 KiB", 8'192, programVideoFormat.height},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Cleared along with the log, because the number of reads is checked for each case.
        reads.clear();
        dispatch.useBytesPerRow(c.bytesPerRow);
        // A known pattern, so that a write into the payload buffer shows even if no read was
        // logged for it.
        std::memset(payloadBuffer.get(), 0xA5, payloadBufferBytes);
        Bytes stream;
        appendVideo(stream, 7);

        EXPECT_EQ(run(stream), std::nullopt);

        EXPECT_EQ(std::count(log.begin(), log.end(), "ack 1 true"), 1);
        // Two header reads, then the payload's reads, all into the frame memory.
        EXPECT_EQ(reads.size(), 2 + c.payloadReads);
        EXPECT_EQ(bytesReadInto(dispatch.frameMemory.data(), dispatch.frameMemory.size()),
                  programVideoFormat.frameBytes());
        EXPECT_EQ(bytesReadInto(payloadBuffer.get(), payloadBufferBytes), 0u);
        EXPECT_TRUE(std::all_of(payloadBuffer.get(), payloadBuffer.get() + payloadBufferBytes,
                                [](std::uint8_t byte) { return byte == 0xA5; }));
        // Each row at the start of its own row; the padding as the owner left it.
        const Bytes frame = test::videoFrame(7);
        for (std::size_t row = 0; row < programVideoFormat.height; ++row) {
            // The source advances by the tight row size and the target by the padded one: with 192
            // bytes of padding, row 2 lands 384 bytes further on than it would in tight rows.
            const std::uint8_t* landed = dispatch.frameMemory.data() + row * c.bytesPerRow;
            ASSERT_EQ(std::memcmp(landed, frame.data() + row * programVideoFormat.bytesPerRow(),
                                  programVideoFormat.bytesPerRow()),
                      0)
                << "row " << row;
            // For tight rows this range is empty and the check holds by itself.
            ASSERT_TRUE(std::all_of(landed + programVideoFormat.bytesPerRow(), landed + c.bytesPerRow,
                                    [](std::uint8_t byte) { return byte == 0xEE; }))
                << "padding of row " << row;
        }
    }
}

TEST_F(MediaPacketIntakeTest, ADroppedFrameStillLeavesTheInputSoTheNextPacketParses) {
    Bytes stream;
    appendVideo(stream, 4);
    appendAudio(stream, 3, 50.0f);
    appendVideo(stream, 5);
    // In packet order: frame 4 is dropped, the audio block accepted, frame 5 accepted. If the
    // dropped payload stayed in the input, its first 12 bytes would be taken for the next header.
    dispatch.results = {false, true, true};

    EXPECT_EQ(run(stream), std::nullopt);

    EXPECT_EQ(std::count(log.begin(), log.end(), "video"), 1);
    EventLog acknowledgements;
    std::copy_if(log.begin(), log.end(), std::back_inserter(acknowledgements),
                 [](const std::string& e) { return e.starts_with("ack"); });
    EXPECT_EQ(acknowledgements, (EventLog{"ack 1 false", "ack 2 true", "ack 1 true"}));
    EXPECT_EQ(dispatch.audioFirstSamples, std::vector<float>{50.0f});
    EXPECT_EQ(dispatch.audioLastSamples, std::vector<float>{-52.0f});
    EXPECT_EQ(dispatch.frameMemory, test::videoFrame(5));
    // The dropped frame and three audio frames of 8 bytes pass through the payload buffer; frame 5
    // adds nothing, as it goes straight into its rows.
    EXPECT_EQ(bytesReadInto(payloadBuffer.get(), payloadBufferBytes),
              programVideoFormat.frameBytes() + 3 * 8);
}

TEST_F(MediaPacketIntakeTest, AVideoPayloadCutShortGivesItsRowsBackAndFails) {
    struct Case {
        const char* name;
        bool rowsGiven;
        std::size_t bytesPerRow;
        std::size_t payloadBytes; // of the frame's payload, before the input runs short
        ReadOutcome shortfall;
    };
    const Case cases[] = {
        {"tight rows, no payload", true, programVideoFormat.bytesPerRow(), 0, ReadOutcome::endOfInput},
        {"tight rows, one byte short", true, programVideoFormat.bytesPerRow(),
         programVideoFormat.frameBytes() - 1, ReadOutcome::endOfInput},
        {"padded rows, cut inside a row", true, programVideoFormat.bytesPerRow() + 64,
         100 * programVideoFormat.bytesPerRow() + 17, ReadOutcome::endOfInput},
        {"padded rows, a read fails at a row's start", true, programVideoFormat.bytesPerRow() + 64,
         100 * programVideoFormat.bytesPerRow(), ReadOutcome::failed},
        {"dropped frame, one byte short", false, programVideoFormat.bytesPerRow(),
         programVideoFormat.frameBytes() - 1, ReadOutcome::endOfInput},
        {"dropped frame, a read fails", false, programVideoFormat.bytesPerRow(), 40'000, ReadOutcome::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        dispatch.useBytesPerRow(c.bytesPerRow);
        // The first answer is for the audio packet ahead of the frame, the second decides whether
        // the frame gets rows.
        dispatch.restartResults({true, c.rowsGiven});
        Bytes stream;
        appendAudio(stream, 2);
        appendVideo(stream, 6);
        // Takes the whole video payload off the end and puts the wanted part back. For 40,000
        // bytes that leaves 12 + 16 for the audio packet and 12 + 40,000 for the frame, 40,040 in
        // all.
        stream.resize(stream.size() - programVideoFormat.frameBytes() + c.payloadBytes);

        EXPECT_EQ(run(stream, c.shortfall), "Incomplete media packet");

        // Rows given are given back, once, after the last read; nothing is queued or acknowledged.
        EXPECT_EQ(log.back() == "abandon", c.rowsGiven);
        // Rows that were handed out end in either video() or abandonVideo(), not both; a dropped
        // frame had none to give back.
        EXPECT_EQ(std::count(log.begin(), log.end(), "abandon"), c.rowsGiven ? 1 : 0);
        EXPECT_EQ(std::count(log.begin(), log.end(), "video"), 0);
        // The packet completed before the cut keeps its acknowledgement.
        EXPECT_EQ(std::count(log.begin(), log.end(), "ack 2 true"), 1);
        EXPECT_EQ(std::count(log.begin(), log.end(), "ack 1 false") +
                      std::count(log.begin(), log.end(), "ack 1 true"),
                  0);
    }
}

TEST_F(MediaPacketIntakeTest, AFailingDispatchEndsTheRunUnacknowledgedBeforeThePayloadIsRead) {
    Bytes stream;
    appendAudio(stream, 2);
    appendVideo(stream, 1);
    appendAudio(stream, 2);
    dispatch.throwOnVideo = "Allocate frame (-6690)";

    EXPECT_EQ(run(stream), "Allocate frame (-6690)");

    // No "abandon" appears, because the throw came before any rows were given. The frame's payload
    // and the audio packet behind it stay unread.
    EXPECT_EQ(log, (EventLog{"read 12", "read 16", "audio 2", "ack 2 true", "read 12", "destination"}));
}

TEST(MediaPacketHeader, EncodesAndDecodesLittleEndian) {
    // Four different bytes, so a wrong byte order shows. The length would not pass the intake's
    // check for audio; encoding and decoding leave that check to the intake.
    const auto bytes = encodeMediaPacketHeader(PacketKind::audio, 0x0102'0304);
    // Magic, kind and length take four bytes each, the numbers with their lowest byte first.
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 12>{'O', 'S', 'T', '1', 2, 0, 0, 0, 4, 3, 2, 1}));
    const MediaPacketHeader header = decodeMediaPacketHeader(bytes);
    EXPECT_EQ(header.magic, mediaPacketMagic);
    EXPECT_EQ(header.kind, 2u);
    EXPECT_EQ(header.length, 0x0102'0304u);
}

} // namespace
} // namespace ostrel::relay
