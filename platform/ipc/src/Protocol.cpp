/*
 * Converts JSON bodies to the typed structs of the service's protocol and back. Keys are mainly
 * read in three ways: the field functions check the type themselves and throw
 * std::invalid_argument, optional is given a fallback, and the library's value() falls back on a
 * missing key but throws its own type_error on a wrong type or a body that is no map. Key names
 * are written out separately in decode and encode, so a renamed key has to change in both. Nothing
 * here keeps state between calls.
 */
#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>
#include <OstrelPlatformService/SurfaceProtocol.hpp>
#include <OstrelPlatformService/SystemExtensionsProtocol.hpp>

#include <cstdint>
#include <stdexcept>

namespace ostrel::platform::service::protocol {

using nlohmann::json;

namespace {

// Null means the body is no map or lacks the key; a key holding JSON null still gives a pointer.
// The pointer goes into body, so it lasts only as long as body does.
const json* member(const json& body, const char* key) {
    if (!body.is_object())
        return nullptr;
    auto found = body.find(key);
    return found == body.end() ? nullptr : &*found;
}

std::string quoted(const char* key) {
    return std::string("\"") + key + "\"";
}

} // namespace

namespace field {

std::string text(const json& body, const char* key) {
    const json* found = member(body, key);
    if (found == nullptr || !found->is_string())
        throw std::invalid_argument(quoted(key) + " must be text");
    return found->get<std::string>();
}

// Treats null like an absent key. The noun only shapes the error: a missing "uid" with the noun
// "audio device" gives: a published audio device needs "uid". A present value of another type is
// refused even when the key is not required.
std::string recordText(const json& record, const char* key, bool required, const std::string& noun) {
    const json* found = member(record, key);
    if (found == nullptr || found->is_null()) {
        if (required)
            throw std::invalid_argument("a published " + noun + " needs " + quoted(key));
        return {};
    }
    if (!found->is_string())
        throw std::invalid_argument(quoted(key) + " must be text");
    return found->get<std::string>();
}

// Accepts the same input as text() and differs in the wording of its error.
std::string string(const json& body, const char* key) {
    const json* found = member(body, key);
    if (found == nullptr || !found->is_string())
        throw std::invalid_argument(quoted(key) + " must be a string");
    return found->get<std::string>();
}

std::uint32_t objectID(const json& body, const char* key) {
    const json* found = member(body, key);
    // The value is compared at 64 bits before it is narrowed; otherwise 4294967296 would wrap to 0
    // and pass as an ID. Negative numbers fail the unsigned test.
    if (found == nullptr || !found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX)
        throw std::invalid_argument(quoted(key) + " must be an object ID");
    return found->get<std::uint32_t>();
}

bool boolean(const json& body, const char* key) {
    const json* found = member(body, key);
    if (found == nullptr || !found->is_boolean())
        throw std::invalid_argument(quoted(key) + " must be true or false");
    return found->get<bool>();
}

} // namespace field

using field::optional;

DeviceList DeviceList::decode(const json& body) {
    return {optional(body, "devices", json::array())};
}

// ---- the service's own

namespace common {

// Entries that are not text are skipped, while a "topics" that is no list is refused: ["a", 5]
// gives just "a". Without the key the subscription is empty.
Subscription Subscription::decode(const json& body) {
    const json topics = optional(body, "topics", json::array());
    if (!topics.is_array())
        throw std::invalid_argument("\"topics\" must be a list of names");
    Subscription subscription;
    for (const auto& topic : topics)
        if (topic.is_string())
            subscription.topics.push_back(topic.get<std::string>());
    return subscription;
}

json Subscription::encode() const {
    // The JSON library reads a list of pairs that start with text as a map, so the outer braces
    // are needed even for one key.
    return {{"topics", topics}};
}

// The call number is required because it ties the answer to its call. Finding it also proves that
// the body is a map, which the value() calls below need.
CallAnswer CallAnswer::decode(const json& body) {
    const json* call = member(body, "call");
    if (call == nullptr || !call->is_number_unsigned())
        throw std::invalid_argument("an answer names its \"call\"");
    return {call->get<std::uint64_t>(), body.value("failed", false), body.value("error", std::string()),
            body.value("body", json::object())};
}

json CallAnswer::encode() const {
    // A failed answer leaves out its body and a good one leaves out the failure keys; decode fills
    // in the missing ones.
    if (failed)
        return {{"call", call}, {"failed", true}, {"error", error}};
    return {{"call", call}, {"body", body}};
}

// Keeps the whole body next to the count, so keys other than "events" are still there for the
// echo.
EchoRequest EchoRequest::decode(const json& body) {
    return {optional(body, "events", std::uint64_t(0)), body};
}

Echoed Echoed::decode(const json& body) {
    return {optional(body, "sequence", std::uint64_t(0))};
}

LogLine LogLine::decode(const json& body) {
    return {optional(body, "line", std::string())};
}

} // namespace common

// ---- cameras

namespace camera {

Publication Publication::decode(const json& body) {
    // Tested first because value() on anything but a map would throw the library's type_error
    // instead of this message. A map without "devices" passes and gives null.
    if (!body.is_object())
        throw std::invalid_argument("a publication is a map with \"devices\"");
    return {body.value("devices", json())};
}

StreamAddress StreamAddress::decode(const json& body) {
    // Read before the stream, so when both IDs are bad the error names "device".
    const std::uint32_t device = field::objectID(body, "device");
    return {device, field::objectID(body, "stream")};
}

// These words are also what StreamOutcome::decode compares with, so changing one changes what it
// accepts.
const char* describe(StreamResult result) {
    switch (result) {
    case StreamResult::ok:
        return "ok";
    case StreamResult::badDevice:
        return "badDevice";
    case StreamResult::badStream:
        return "badStream";
    case StreamResult::refused:
        return "refused";
    // Leaves the switch so that the return below also serves a value outside the enum.
    case StreamResult::notRunning:
        break;
    }
    return "notRunning";
}

// Tries each listed result against its word: "badStream" matches at the third. An unknown or
// missing word becomes notRunning, and so would a new StreamResult that is not added to this list.
StreamOutcome StreamOutcome::decode(const json& body) {
    const std::string text = optional(body, "result", std::string());
    for (const StreamResult result :
         {StreamResult::ok, StreamResult::badDevice, StreamResult::badStream, StreamResult::refused})
        if (text == describe(result))
            return {result};
    return {StreamResult::notRunning};
}

ConsumeRequest ConsumeRequest::decode(const json& body) {
    // Both keys are required, and the client is checked first.
    std::string client = field::text(body, "client");
    return {std::move(client), field::text(body, "stream")};
}

ConsumeQuestion ConsumeQuestion::decode(const json& body) {
    return {optional(body, "stream", std::uint32_t(0))};
}

ConsumedSample ConsumedSample::decode(const json& body) {
    return {optional(body, "empty", false), optional(body, "sequenceNumber", std::uint64_t(0)),
            optional(body, "more", false), optional(body, "sample", json())};
}

// An empty answer carries only its flag, since there is no sample to describe. A full one leaves
// "empty" out and relies on decode's fallback of false.
json ConsumedSample::encode() const {
    if (empty)
        return {{"empty", true}};
    return {{"sequenceNumber", sequenceNumber}, {"more", more}, {"sample", sample}};
}

SentSample SentSample::decode(const json& body) {
    // Braced values are evaluated in order, so field::text has refused a body that is no map
    // before value() is called on it.
    SentSample sent{field::text(body, "stream"), body.value("discontinuity", std::uint32_t(0)),
                    body.value("hostTime", std::uint64_t(0)), std::nullopt};
    // The sample stays unset only when the key is absent, and encode leaves the key out again for
    // an unset one.
    if (const json* sample = member(body, "sample"))
        sent.sample = *sample;
    return sent;
}

json SentSample::encode() const {
    json body{{"stream", stream}, {"discontinuity", discontinuity}, {"hostTime", hostTime}};
    if (sample)
        body["sample"] = *sample;
    return body;
}

// The stream is a number here, while SentSample names it by text, so the two bodies are not
// interchangeable although their keys are the same.
ReceivedSample ReceivedSample::decode(const json& body) {
    return {optional(body, "stream", std::uint32_t(0)), optional(body, "discontinuity", std::uint32_t(0)),
            optional(body, "hostTime", std::uint64_t(0)), optional(body, "sample", json())};
}

json ReceivedSample::encode() const {
    return {{"stream", stream}, {"discontinuity", discontinuity}, {"hostTime", hostTime}, {"sample", sample}};
}

// Needs a stream given as text; a missing sequence number or host time becomes 0. FedOutput has
// the same keys but a numeric stream.
ScheduledOutput ScheduledOutput::decode(const json& body) {
    return {field::text(body, "stream"), body.value("sequenceNumber", std::uint64_t(0)),
            body.value("hostTime", std::uint64_t(0))};
}

json ScheduledOutput::encode() const {
    return {{"stream", stream}, {"sequenceNumber", sequenceNumber}, {"hostTime", hostTime}};
}

FedOutput FedOutput::decode(const json& body) {
    return {optional(body, "stream", std::uint32_t(0)), optional(body, "sequenceNumber", std::uint64_t(0)),
            optional(body, "hostTime", std::uint64_t(0))};
}

json FedOutput::encode() const {
    return {{"stream", stream}, {"sequenceNumber", sequenceNumber}, {"hostTime", hostTime}};
}

ClientIdentity ClientIdentity::decode(const json& body) {
    ClientIdentity identity{optional(body, "client", std::string()), optional(body, "pid", 0), std::nullopt};
    // A null or a value of another type counts as no signing ID instead of an error. encode writes
    // null for an unset one, so the key is there in both cases.
    if (const json* signingID = member(body, "signingID"); signingID != nullptr && signingID->is_string())
        identity.signingID = signingID->get<std::string>();
    return identity;
}

json ClientIdentity::encode() const {
    return {{"client", client}, {"pid", pid}, {"signingID", signingID ? json(*signingID) : json(nullptr)}};
}

ClientReference ClientReference::decode(const json& body) {
    return {optional(body, "client", std::string())};
}

ClientStream ClientStream::decode(const json& body) {
    return {optional(body, "client", std::string()), optional(body, "stream", std::string())};
}

// The fallback is false, so an answer without the key counts as not accepted. StartAnswer and
// StopAnswer lean the same way.
Acceptance Acceptance::decode(const json& body) {
    return {optional(body, "accepted", false)};
}

StartAnswer StartAnswer::decode(const json& body) {
    return {optional(body, "started", false)};
}

StopAnswer StopAnswer::decode(const json& body) {
    return {optional(body, "stopped", false)};
}

// Falls back to pid 0 and an empty list of device IDs.
DevicesChanged DevicesChanged::decode(const json& body) {
    return {optional(body, "pid", 0), optional(body, "deviceIDs", std::vector<std::string>())};
}

} // namespace camera

// ---- audio

namespace audio {

AudioPublication AudioPublication::decode(const json& body) {
    if (!body.is_object())
        throw std::invalid_argument("a publication is a map with \"devices\"");
    return {body.value("devices", json()), body.value("ioToken", std::string())};
}

json AudioPublication::encode() const {
    json body{{"devices", devices}};
    // An empty token is left out instead of sent as empty text; decode gives the same empty token
    // back.
    if (!ioToken.empty())
        body["ioToken"] = ioToken;
    return body;
}

// The uid must be there as text and at least one direction must be true. With both missing or
// false the open is refused, since no sound would flow either way.
IOOpen IOOpen::decode(const json& body) {
    if (!body.is_object())
        throw std::invalid_argument("an audio I/O open is a map with \"uid\"");
    IOOpen open{field::recordText(body, "uid", true, "audio device"),
                body.value("plays", false),
                body.value("records", false),
                {}};
    if (!open.plays && !open.records)
        throw std::invalid_argument("an audio I/O plays, records or both");
    // Filled in after the checks; the braces above leave it empty until then.
    open.bundleID = body.value("bundleID", "");
    return open;
}

json IOOpen::encode() const {
    json body{{"uid", uid}, {"plays", plays}, {"records", records}};
    if (!bundleID.empty())
        body["bundleID"] = bundleID;
    return body;
}

IOOpened IOOpened::decode(const json& body) {
    return {optional(body, "id", std::uint64_t{0})};
}

IOReference IOReference::decode(const json& body) {
    return {optional(body, "id", std::uint64_t{0})};
}

// Has the keys of IOOpen plus an id and a pid, but reads them with fallbacks and does not check
// that a direction is set.
IOAttach IOAttach::decode(const json& body) {
    return {optional(body, "id", std::uint64_t{0}),
            optional(body, "uid", std::string()),
            optional(body, "pid", 0),
            optional(body, "plays", false),
            optional(body, "records", false),
            optional(body, "bundleID", std::string())};
}

// Writes an empty bundleID too, unlike IOOpen::encode, so the key is there every time.
json IOAttach::encode() const {
    return {{"id", id},       {"uid", uid},         {"pid", pid},
            {"plays", plays}, {"records", records}, {"bundleID", bundleID}};
}

IOAttached IOAttached::decode(const json& body) {
    return {optional(body, "client", std::uint32_t{0})};
}

// Only the outer map is required. A missing counter becomes 0, so a receiver can't tell it from
// one that was sent as 0.
IOEnded IOEnded::decode(const json& body) {
    if (!body.is_object())
        throw std::invalid_argument("an ended I/O is a map");
    return {body.value("id", std::uint64_t{0}),     body.value("pid", 0),
            body.value("uid", std::string()),       body.value("cycles", std::uint64_t{0}),
            body.value("missed", std::uint64_t{0}), body.value("overrun", std::uint64_t{0})};
}

json IOEnded::encode() const {
    return {{"id", id},         {"pid", pid},       {"uid", uid},
            {"cycles", cycles}, {"missed", missed}, {"overrun", overrun}};
}

ControlRequest ControlRequest::decode(const json& body) {
    if (!body.is_object())
        throw std::invalid_argument("a control request is a map with \"uid\"");
    ControlRequest request{field::recordText(body, "uid", true, "audio device"),
                           body.value("control", std::string()), body.value("scope", std::string()),
                           std::nullopt};
    // Presence matters apart from the number: "value": 0 sets the optional to 0, while no key
    // leaves it unset. The 0u here only picks the type to read, since the key is known to exist.
    if (body.contains("value"))
        request.value = body.value("value", 0u);
    return request;
}

json ControlRequest::encode() const {
    json body{{"uid", uid}, {"control", control}, {"scope", scope}};
    // Tests the optional and not the number, so a value of 0 is still sent.
    if (value)
        body["value"] = *value;
    return body;
}

// Reads the request's keys one by one instead of calling ControlRequest::decode, which would throw
// when the uid is missing.
ControlQuestion ControlQuestion::decode(const json& body) {
    ControlQuestion question;
    question.request.uid = optional(body, "uid", std::string());
    question.request.control = optional(body, "control", std::string());
    question.request.scope = optional(body, "scope", std::string());
    // member() gives null for a body that is no map, so value() is called only on a map.
    if (member(body, "value") != nullptr)
        question.request.value = body.value("value", 0u);
    question.pid = optional(body, "pid", 0);
    return question;
}

json ControlQuestion::encode() const {
    // The pid joins the request's own keys in one flat map, which is how decode reads them. A key
    // added to ControlRequest is sent from here too, but decode above has to be taught it
    // separately.
    json body = request.encode();
    body["pid"] = pid;
    return body;
}

ControlValue ControlValue::decode(const json& body) {
    return {optional(body, "value", 0u)};
}

AudioDevicesChanged AudioDevicesChanged::decode(const json& body) {
    return {optional(body, "pid", 0), optional(body, "uids", std::vector<std::string>())};
}

} // namespace audio

// ---- surfaces

namespace surface {

// The list itself is required, but entries that are not unsigned numbers are skipped: [7, -1, "a",
// 9] releases 7 and 9. An empty list is valid.
SurfaceRelease SurfaceRelease::decode(const json& body) {
    const json* surfaces = member(body, "surfaces");
    if (surfaces == nullptr || !surfaces->is_array())
        throw std::invalid_argument("\"surfaces\" must be a list");
    SurfaceRelease release;
    for (const auto& surface : *surfaces)
        if (surface.is_number_unsigned())
            release.surfaces.push_back(surface.get<std::uint64_t>());
    return release;
}

// Either number falls back to 0 when its key is missing.
SurfaceFree SurfaceFree::decode(const json& body) {
    return {optional(body, "surface", std::uint64_t(0)), optional(body, "serial", std::uint64_t(0))};
}

} // namespace surface

// ---- system extensions

namespace systemExtensions {

// Allows 1 to 255 letters, digits, dots, hyphens and underscores, with no dot in front and no two
// dots in a row. "a.b-c_1" passes, while ".a", "a..b" and "a/b" are refused. Text that passes
// therefore holds no slash and is neither "." nor "..". A dot at the end is accepted.
std::string bundleIdentifier(const json& body) {
    std::string identifier = field::string(body, "identifier");
    const bool wellFormed =
        !identifier.empty() && identifier.size() <= 255 && identifier.front() != '.' &&
        identifier.find("..") == std::string::npos &&
        identifier.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
            std::string::npos;
    if (!wellFormed)
        throw std::invalid_argument("not a bundle identifier: \"" + identifier + "\"");
    return identifier;
}

// The caller says which kind of request this is, as the body does not. An activation must name its
// bundle; for other requests a "bundle" key is ignored and the field stays empty.
ExtensionRequest ExtensionRequest::decode(const json& body, bool activation) {
    ExtensionRequest request;
    request.identifier = bundleIdentifier(body);
    request.token = field::string(body, "token");
    if (activation)
        request.bundle = field::string(body, "bundle");
    return request;
}

json ExtensionRequest::encode() const {
    json body{{"identifier", identifier}, {"token", token}};
    // Leaves the key out when there is no bundle, so an activation encoded without one is refused
    // by decode.
    if (!bundle.empty())
        body["bundle"] = bundle;
    return body;
}

ExtensionList ExtensionList::decode(const json& body) {
    return {optional(body, "extensions", json::array())};
}

ResetDone ResetDone::decode(const json& body) {
    return {optional(body, "removed", std::uint64_t(0))};
}

Version Version::decode(const json& body) {
    return {optional(body, "bundleVersion", std::string()),
            optional(body, "bundleShortVersion", std::string())};
}

json Version::encode() const {
    return {{"bundleVersion", bundleVersion}, {"bundleShortVersion", bundleShortVersion}};
}

// Each side is a map of its own, decoded by Version. A missing side is read as an empty map, so
// both of its version texts take their fallbacks.
ReplacementQuestion ReplacementQuestion::decode(const json& body) {
    return {Version::decode(optional(body, "existing", json::object())),
            Version::decode(optional(body, "extension", json::object()))};
}

json ReplacementQuestion::encode() const {
    return {{"existing", existing.encode()}, {"extension", extension.encode()}};
}

// Throws when the key is missing or no boolean, unlike the camera answers that fall back to false,
// so a malformed answer is not mistaken for a choice.
ReplacementAnswer ReplacementAnswer::decode(const json& body) {
    return {field::boolean(body, "replace")};
}

// A missing code falls back to 1, where RequestFinished uses 0; keep the two apart when changing
// either.
RequestOutcome RequestOutcome::decode(const json& body) {
    // The framework's OSSystemExtensionErrorUnknown.
    return {optional(body, "code", 1L), optional(body, "description", std::string())};
}

// The delay is signed 64-bit and the launch number unsigned; all four fields have fallbacks.
ExtensionLaunched ExtensionLaunched::decode(const json& body) {
    return {optional(body, "identifier", std::string()), optional(body, "pid", 0),
            optional(body, "launch", 0u), optional(body, "delayMilliseconds", std::int64_t(0))};
}

json ExtensionLaunched::encode() const {
    return {{"identifier", identifier},
            {"pid", pid},
            {"launch", launch},
            {"delayMilliseconds", delayMilliseconds}};
}

// Without the key, expected is false, so an ending that does not say otherwise counts as
// unexpected.
ExtensionEnded ExtensionEnded::decode(const json& body) {
    return {optional(body, "identifier", std::string()), optional(body, "pid", 0),
            optional(body, "status", 0), optional(body, "expected", false)};
}

json ExtensionEnded::encode() const {
    return {{"identifier", identifier}, {"pid", pid}, {"status", status}, {"expected", expected}};
}

ExtensionState ExtensionState::decode(const json& body) {
    return {optional(body, "identifier", std::string()), optional(body, "state", std::string())};
}

// The code falls back to 0 and both texts that name the request to empty ones, so a receiver has
// to cope with a result that names no extension.
RequestFinished RequestFinished::decode(const json& body) {
    return {optional(body, "identifier", std::string()), optional(body, "operation", std::string()),
            optional(body, "code", 0L), optional(body, "description", std::string())};
}

json RequestFinished::encode() const {
    return {
        {"identifier", identifier}, {"operation", operation}, {"code", code}, {"description", description}};
}

// Gives each token a topic of its own under the shared prefix: the token "42" ends the name in
// ".request.42". Sender and subscriber must both build it here for the names to match.
std::string requestTopic(const std::string& token) {
    return std::string(topic) + ".request." + token;
}

} // namespace systemExtensions

} // namespace ostrel::platform::service::protocol
