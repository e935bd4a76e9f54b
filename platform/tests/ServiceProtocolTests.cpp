// The machine's declared protocol: every declared message's example body
// decodes, the fuzzer's corpus holds a seed of each, and the decoders refuse
// malformed bodies with the texts the service answers.
#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/MessageCodec.hpp>
#include <OstrelPlatformService/ProtocolCatalogue.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>
#include <OstrelPlatformService/SurfaceProtocol.hpp>
#include <OstrelPlatformService/SystemExtensionsProtocol.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>

namespace ostrel::platform::service::protocol {
namespace {

using nlohmann::json;

// Holds the protocol's catalogue, the fuzzer's seed files and the body decoders to one another.
// The first two tests walk declaredMessages(), so a newly declared message is covered without
// editing them: its example must decode and some seed must contain it. The others call decoders
// directly, with a table of malformed bodies and their exact error texts, and with stream results
// that must survive encoding. describe() labels failures by kind and name.
std::string describe(const DeclaredMessage& declared) {
    return std::string(declared.kind == MessageKind::request ? "request " : "event ") +
           std::string(declared.name);
}

TEST(ServiceProtocol, EveryDeclaredExampleDecodes) {
    for (const auto& declared : declaredMessages()) {
        // A declaration that is not a request is built as an event. The id 1 is arbitrary, since
        // only the body is decoded.
        Message message = declared.kind == MessageKind::request
                              ? Message::request(1, std::string(declared.name), declared.example)
                              : Message::event(std::string(declared.name), declared.example);
        // Two things are checked: the decoder must not throw, and it must return true for the
        // message.
        EXPECT_NO_THROW(EXPECT_TRUE(decodeDeclaredBody(message))) << describe(declared);
    }
}

TEST(ServiceProtocol, TheFuzzersCorpusHasASeedOfEveryDeclaredMessage) {
    // The kind is part of the key, so a seeded event cannot stand in for a request of the same
    // name.
    std::set<std::pair<MessageKind, std::string>> seeded;
    for (const auto& entry : std::filesystem::directory_iterator(MESSAGE_DECODER_SEEDS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        // The first two bytes of a seed are not part of the message stream, so a shorter file
        // holds nothing to decode.
        if (bytes.size() < 2)
            continue;
        FrameDecoder decoder;
        // The first byte chooses how many descriptors are on hand, from 0 to 3: a value of 6 gives
        // 6 % 4 = 2. Without them, a seed that declares descriptors would be refused.
        for (std::uint8_t i = 0; i < bytes[0] % 4; ++i)
            decoder.appendDescriptor(UniqueFd(::dup(0)));
        // Leaves out both leading bytes; the second one is not used here.
        decoder.append({bytes.data() + 2, bytes.size() - 2});
        // A seed may be malformed on purpose. Messages decoded before the exception stay counted,
        // and the next file gets a fresh decoder.
        try {
            while (auto message = decoder.next())
                seeded.emplace(message->kind, message->name);
        } catch (const MalformedMessage&) {
        }
    }
    for (const auto& declared : declaredMessages())
        EXPECT_TRUE(seeded.contains({declared.kind, std::string(declared.name)})) << describe(declared);
}

// One body that a decoder must refuse, with the full text of the refusal.
struct Refusal {
    const char* name;
    // The decoders return different types; a std::function returning void takes them all and drops
    // the result.
    std::function<void(const json&)> decode;
    json body;
    const char* error;
};

TEST(ServiceProtocol, DecodersRefuseMalformedBodiesWithTheServicesTexts) {
    // Bodies fail on shape, on a missing field or on a value out of range. The stream ID 1 << 40
    // is 1099511627776, past the 32-bit maximum of 4294967295, and must be refused rather than cut
    // down to its low bits, which are 0.
    const Refusal refusals[] = {
        {"subscription of no list",
         common::Subscription::decode,
         {{"topics", 3}},
         "\"topics\" must be a list of names"},
        {"answer without a call",
         common::CallAnswer::decode,
         {{"body", json::object()}},
         "an answer names its \"call\""},
        {"publication not a map", camera::Publication::decode, json::array(),
         "a publication is a map with \"devices\""},
        {"stream start without IDs", camera::StreamAddress::decode, json::object(),
         "\"device\" must be an object ID"},
        {"stream ID beyond 32 bits",
         camera::StreamAddress::decode,
         {{"device", 1u}, {"stream", 1ull << 40}},
         "\"stream\" must be an object ID"},
        {"consume without a client",
         camera::ConsumeRequest::decode,
         {{"stream", "s"}},
         "\"client\" must be text"},
        {"send of no stream",
         camera::SentSample::decode,
         {{"sample", json::object()}},
         "\"stream\" must be text"},
        {"release of no list",
         surface::SurfaceRelease::decode,
         {{"surfaces", 3}},
         "\"surfaces\" must be a list"},
        {"I/O open not a map", audio::IOOpen::decode, json::array(),
         "an audio I/O open is a map with \"uid\""},
        {"I/O open without a UID",
         audio::IOOpen::decode,
         {{"plays", true}},
         "a published audio device needs \"uid\""},
        {"I/O open that neither plays nor records",
         audio::IOOpen::decode,
         {{"uid", "u"}},
         "an audio I/O plays, records or both"},
        {"control not a map", audio::ControlRequest::decode, 3, "a control request is a map with \"uid\""},
        {"ended I/O not a map", audio::IOEnded::decode, json::array(), "an ended I/O is a map"},
        {"activation of a path",
         systemExtensions::ActivationRequest::decode,
         {{"identifier", "../../elsewhere"}, {"token", "t"}, {"bundle", "/tmp"}},
         "not a bundle identifier: \"../../elsewhere\""},
        {"activation without a bundle",
         systemExtensions::ActivationRequest::decode,
         {{"identifier", "com.example"}, {"token", "t"}},
         "\"bundle\" must be a string"},
        {"deactivation without a token",
         systemExtensions::DeactivationRequest::decode,
         {{"identifier", "com.example"}},
         "\"token\" must be a string"},
        {"replacement answer of no choice", systemExtensions::ReplacementAnswer::decode, json::object(),
         "\"replace\" must be true or false"},
    };
    for (const Refusal& refusal : refusals) {
        // Caught per row, so one wrong decoder does not hide the rows after it. Only
        // std::invalid_argument counts as a refusal; another exception type leaves the loop and
        // fails the test.
        try {
            refusal.decode(refusal.body);
            // Reached only when decode returned normally, meaning the malformed body was accepted.
            ADD_FAILURE() << refusal.name << ": accepted";
        } catch (const std::invalid_argument& refused) {
            // Compares the characters, not the pointers, and the whole text, because these are the
            // words the service answers with.
            EXPECT_STREQ(refused.what(), refusal.error) << refusal.name;
        }
    }
}

TEST(ServiceProtocol, AStreamResultReadsBackAsItWasSentAndAnUnknownOneAsNotRunning) {
    using camera::StreamResult;
    // Each result goes through encode() and decode(), so a value missing from either direction
    // shows up under its described name.
    for (const StreamResult result : {StreamResult::ok, StreamResult::badDevice, StreamResult::badStream,
                                      StreamResult::refused, StreamResult::notRunning})
        EXPECT_EQ(camera::StreamOutcome::decode(camera::StreamOutcome{result}.encode()).result, result)
            << camera::describe(result);
    // An unknown word does not throw, unlike the malformed bodies above; it reads as notRunning
    // and never as ok.
    EXPECT_EQ(camera::StreamOutcome::decode({{"result", "later"}}).result, StreamResult::notRunning);
}

} // namespace
} // namespace ostrel::platform::service::protocol
