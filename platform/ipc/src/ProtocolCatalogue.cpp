/*
 * Builds one table of protocol messages, each entry holding a name, a kind, an example body, a
 * descriptor count and a decoder with its body type erased. The declared() overloads take the name
 * and the body type from the same typed constant, so an entry cannot pair a name with another
 * message's decoder. declaredMessages() builds the table on its first call and keeps it.
 * decodeDeclaredBody() then looks a received message up by name and kind and runs the matching
 * decoder on its body.
 */
#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/ProtocolCatalogue.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>
#include <OstrelPlatformService/SurfaceProtocol.hpp>
#include <OstrelPlatformService/SystemExtensionsProtocol.hpp>

namespace ostrel::platform::service::protocol {

using nlohmann::json;

namespace {

// Hides Body behind a common signature, so that decoders for different body types fit the same
// field of DeclaredMessage. The decoded value is dropped; what a caller can observe is whether
// Body::decode throws.
template <class Body> std::function<void(const json&)> decoderOf() {
    return [](const json& body) { (void)Body::decode(body); };
}

// Reply serves only to match the method's type: the entry describes the request's body and has no
// decoder for the reply. The descriptor count starts at 0 and carrying() replaces it where needed.
template <class Request, class Reply>
DeclaredMessage declared(const Method<Request, Reply>& method, json example) {
    return {method.name, MessageKind::request, std::move(example), 0, decoderOf<Request>()};
}

template <class Body> DeclaredMessage declared(const Event<Body>& event, json example) {
    return {event.name, MessageKind::event, std::move(example), 0, decoderOf<Body>()};
}

// A call's question; the service adds "call".
template <class Question, class Answer>
DeclaredMessage declared(const Call<Question, Answer>& call, json example) {
    // The parameter is a copy, so adding the key leaves the caller's value alone. For askControl
    // the example with uid, control, scope and pid gains "call": 7, the same number that the
    // answerCall example answers.
    example["call"] = 7u;
    // A call is filed as an event, so decodeDeclaredBody() finds it only for a message of that
    // kind. Answer gets no decoder here.
    return {call.name, MessageKind::event, std::move(example), 0, decoderOf<Question>()};
}

// Replaces the count instead of adding to it: carrying(2, declared(audio::openIO, ...)) gives an
// entry with descriptors equal to 2. Wrapping an entry keeps the count beside the message it
// belongs to.
DeclaredMessage carrying(std::size_t descriptors, DeclaredMessage message) {
    message.descriptors = descriptors;
    return message;
}

// The numbers agree with each other: 1280 pixels at 4 bytes each make 5120 bytes per row. These
// constants are initialised in the order written, so pixelBuffer must stay above sample, which
// copies it. build() reads them too, so the first call of declaredMessages() has to come after
// this file's static initialisation.
const json pixelBuffer = {{"width", 1280}, {"height", 720}, {"bytesPerRow", 5120}, {"surface", 4242}};
const json sample = {{"pixelBuffer", pixelBuffer}, {"presentationTime", 1000}};
// The camera examples name a stream in two ways: consume and send use this string, while
// startStream and sampleReceived use a number such as 4097. The two forms are not interchangeable
// in the examples.
const json streamID = "5A8F1D2E-0000-4000-8000-000000000001";
const json clientID = "5A8F1D2E-0000-4000-8000-0000000000C1";

std::vector<DeclaredMessage> build() {
    namespace camera = protocol::camera;
    namespace audio = protocol::audio;
    namespace surface = protocol::surface;
    namespace common = protocol::common;
    namespace extensions = protocol::systemExtensions;
    // The braces decide the JSON type. A list made up only of pairs that start with a string
    // becomes an object, and other lists become arrays. The extra pair of braces around the stream
    // therefore makes "streams" an array holding one object; without it "streams" would be an
    // object.
    const json cameraDevice = {
        {"deviceID", "0AD8C8C2-0000-4000-8000-000000000000"},
        {"name", "Camera"},
        {"streams", {{{"streamID", streamID}, {"name", "Source"}, {"direction", "source"}}}}};
    const json audioDevice = {
        {"uid", "Microphone_UID"},
        {"name", "Microphone"},
        {"sampleRate", 48000},
        {"streams", {{{"direction", "input"}, {"channels", 2}, {"format", {{"sampleRate", 48000}}}}}}};
    // Messages without fields pass json::object(), because empty braces would make a null value
    // and not an empty object. A list such as {"cmio", "log"} stays an array, since its elements
    // are strings and not pairs.
    return {
        declared(common::ping, json::object()),
        declared(common::echo, {{"events", 2}, {"tag", "x"}}),
        declared(common::subscribe, {{"topics", {"cmio", "log"}}}),
        declared(common::answerCall, {{"call", 7u}, {"body", {{"accepted", true}}}}),
        declared(common::echoed, {{"sequence", 1}}),
        declared(common::logLine, {{"line", "service: serving"}}),

        declared(camera::publish, {{"devices", {cameraDevice}}}),
        declared(camera::devices, json::object()),
        declared(camera::startStream, {{"device", 4096u}, {"stream", 4097u}}),
        declared(camera::stopStream, {{"device", 4096u}, {"stream", 4097u}}),
        declared(camera::consume, {{"client", clientID}, {"stream", streamID}}),
        carrying(1,
                 declared(camera::send,
                          {{"stream", streamID}, {"discontinuity", 0}, {"hostTime", 1}, {"sample", sample}})),
        declared(camera::reportScheduledOutput,
                 {{"stream", streamID}, {"sequenceNumber", 3}, {"hostTime", 1}}),
        declared(camera::connectClient,
                 {{"client", clientID}, {"pid", 42}, {"signingID", "com.example.app"}}),
        declared(camera::startClientStream, {{"client", clientID}, {"stream", streamID}}),
        declared(camera::stopClientStream, {{"client", clientID}, {"stream", streamID}}),
        declared(camera::disconnectClient, {{"client", clientID}}),
        declared(camera::consumeFromFeeder, {{"stream", 4097}}),
        carrying(1, declared(camera::sampleReceived,
                             {{"stream", 4097}, {"discontinuity", 0}, {"hostTime", 1}, {"sample", sample}})),
        declared(camera::outputScheduled, {{"stream", 4097}, {"sequenceNumber", 3}, {"hostTime", 1}}),
        declared(camera::devicesPublished, {{"pid", 42}, {"deviceIDs", {"0AD8C8C2"}}}),
        declared(camera::devicesRemoved, {{"pid", 42}, {"deviceIDs", {"0AD8C8C2"}}}),

        declared(audio::publish, {{"devices", {audioDevice}}, {"ioToken", "0123abcd"}}),
        declared(audio::devices, json::object()),
        carrying(2,
                 declared(audio::openIO, {{"uid", "Microphone_UID"}, {"plays", false}, {"records", true}})),
        declared(audio::closeIO, {{"id", 1}}),
        declared(audio::reportEndedIO, {{"id", 1},
                                        {"pid", 42},
                                        {"uid", "Microphone_UID"},
                                        {"cycles", 9},
                                        {"missed", 0},
                                        {"overrun", 0}}),
        declared(audio::control,
                 {{"uid", "Microphone_UID"}, {"control", "mute"}, {"scope", "input"}, {"value", 1}}),
        carrying(2, declared(audio::attachIO, {{"id", 1},
                                               {"uid", "Microphone_UID"},
                                               {"pid", 42},
                                               {"plays", false},
                                               {"records", true},
                                               {"bundleID", ""}})),
        declared(audio::askControl,
                 {{"uid", "Microphone_UID"}, {"control", "mute"}, {"scope", "input"}, {"pid", 42}}),
        declared(audio::detachIO, {{"id", 1}}),
        declared(audio::endedIO, {{"id", 1},
                                  {"pid", 42},
                                  {"uid", "Microphone_UID"},
                                  {"cycles", 9},
                                  {"missed", 0},
                                  {"overrun", 0}}),
        declared(audio::devicesPublished, {{"pid", 42}, {"uids", {"Microphone_UID"}}}),
        declared(audio::devicesRemoved, {{"pid", 42}, {"uids", {"Microphone_UID"}}}),

        declared(surface::release, {{"surfaces", {4242, 4243}}}),
        declared(surface::freed, {{"surface", 4242}, {"serial", 3}}),

        declared(extensions::activate,
                 {{"identifier", "com.example.app.camera"},
                  {"token", "42.1"},
                  {"bundle", "/Applications/Example.app/Contents/Library/SystemExtensions/"
                             "com.example.app.camera.systemextension"}}),
        declared(extensions::deactivate, {{"identifier", "com.example.app.camera"}, {"token", "42.2"}}),
        declared(extensions::list, json::object()),
        declared(extensions::approve, {{"identifier", "com.example.app.camera"}}),
        declared(extensions::reset, json::object()),
        declared(extensions::askReplacement,
                 {{"existing", {{"bundleVersion", "1"}, {"bundleShortVersion", "1.0"}}},
                  {"extension", {{"bundleVersion", "2"}, {"bundleShortVersion", "2.0"}}}}),
        declared(extensions::needsUserApproval, json::object()),
        declared(extensions::finished, {{"code", 0}, {"description", ""}}),
        declared(
            extensions::launched,
            {{"identifier", "com.example.app.camera"}, {"pid", 42}, {"launch", 1}, {"delayMilliseconds", 0}}),
        declared(
            extensions::ended,
            {{"identifier", "com.example.app.camera"}, {"pid", 42}, {"status", -9}, {"expected", false}}),
        declared(extensions::stateChanged,
                 {{"identifier", "com.example.app.camera"}, {"state", "activated enabled"}}),
        declared(extensions::requestFinished, {{"identifier", "com.example.app.camera"},
                                               {"operation", "activate"},
                                               {"code", 0},
                                               {"description", ""}}),
    };
}

} // namespace

// The local static is built once, even when several threads make the first call together. Callers
// share that one table by reference, and it lives until static destruction.
const std::vector<DeclaredMessage>& declaredMessages() {
    static const std::vector<DeclaredMessage> messages = build();
    return messages;
}

// There are three outcomes: false when no entry has this name and kind, true when the body
// decoded, and an exception from the decoder when it refuses the body. A false result therefore
// says nothing about the body.
bool decodeDeclaredBody(const Message& message) {
    bool declared = false;
    // Kind counts as well as name, so a response matches nothing: declared() makes only requests
    // and events. The loop does not stop at a match, so if two entries shared a name and kind,
    // both decoders would run.
    for (const auto& entry : declaredMessages())
        if (entry.name == message.name && entry.kind == message.kind) {
            declared = true;
            entry.decode(message.body);
        }
    return declared;
}

} // namespace ostrel::platform::service::protocol
