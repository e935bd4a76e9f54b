// CoreMediaIO on the machine: what camera extensions publish, what clients
// start and stop, and the samples that cross between them.
//
// Methods (process -> service):
//   cmio.publish          extension  Publication -> {}; replaces the caller's devices
//   cmio.devices          any        {} -> DeviceList
//   cmio.stream.start     client     StreamAddress -> StreamOutcome
//   cmio.stream.stop      client     StreamAddress -> StreamOutcome
//   cmio.consume          extension  ConsumeRequest -> ConsumedSample (+ its surface)
//   cmio.send             extension  SentSample + its surface, a notice
//   cmio.scheduledOutput  extension  ScheduledOutput (stream by ID), a notice
// Calls (service -> process, answered with call.answer):
//   cmio.client.connect    to the extension  ClientIdentity -> Acceptance
//   cmio.stream.start      to the extension  ClientStream -> StartAnswer
//   cmio.stream.stop       to the extension  ClientStream -> StopAnswer
//   cmio.client.disconnect to the extension  ClientReference -> {}
//   cmio.consume           to the feeder     ConsumeQuestion -> ConsumedSample (+ its surface)
// Events:
//   cmio.sample           to each client that started the source: ReceivedSample + its surface
//   cmio.scheduledOutput  to each feeder of the sink: FedOutput
//   cmio.published, cmio.removed  to subscribers of "cmio": DevicesChanged
//
// Threads: constants and pure functions, any thread.
#pragma once

#include <OstrelPlatformService/Protocol.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::service::protocol::camera {

// {"devices": [...]}: the device records are the registry's to check.
struct Publication {
    nlohmann::json devices;
    // Throws `a publication is a map with "devices"`.
    static Publication decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"devices", devices}}; }
};

using protocol::DeviceList;

// A stream on its device, by the object IDs the hardware interface uses.
struct StreamAddress {
    std::uint32_t device = 0;
    std::uint32_t stream = 0;
    // Throws `"device" must be an object ID`, `"stream" must be an object ID`.
    static StreamAddress decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"device", device}, {"stream", stream}}; }
};

enum class StreamResult { ok, badDevice, badStream, refused, notRunning };
const char* describe(StreamResult result);

struct StreamOutcome {
    StreamResult result = StreamResult::notRunning;
    // An unknown result reads as `notRunning`.
    static StreamOutcome decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"result", describe(result)}}; }
};

// The extension asks for the next sample buffer its client fed a sink.
struct ConsumeRequest {
    std::string client; // the client's ID, as the extension heard it
    std::string stream; // the stream's ID
    // Throws `"client" must be text`, `"stream" must be text`.
    static ConsumeRequest decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"client", client}, {"stream", stream}}; }
};

// The service asks a feeding client for the oldest buffer of its sink queue.
struct ConsumeQuestion {
    std::uint32_t stream = 0;
    static ConsumeQuestion decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"stream", stream}}; }
};

// One sample buffer taken from a sink queue, or none ({"empty": true}).
struct ConsumedSample {
    bool empty = false;
    std::uint64_t sequenceNumber = 0;
    bool more = false;
    nlohmann::json sample; // the transport's description of the buffer
    static ConsumedSample decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

// A sample buffer the extension sends on a source stream.
struct SentSample {
    std::string stream;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTime = 0;
    std::optional<nlohmann::json> sample;
    // Throws `"stream" must be text`.
    static SentSample decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

// The same sample as its readers receive it, the stream by object ID.
struct ReceivedSample {
    std::uint32_t stream = 0;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTime = 0;
    nlohmann::json sample;
    static ReceivedSample decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

// The extension consumed a sink's buffer at its scheduled time.
struct ScheduledOutput {
    std::string stream;
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTime = 0;
    // Throws `"stream" must be text`.
    static ScheduledOutput decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

// The same as the sink's feeders hear it, the stream by object ID.
struct FedOutput {
    std::uint32_t stream = 0;
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTime = 0;
    static FedOutput decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct ClientIdentity {
    std::string client;
    int pid = 0;
    std::optional<std::string> signingID; // null: the client's code is not validly signed
    static ClientIdentity decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct ClientReference {
    std::string client;
    static ClientReference decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"client", client}}; }
};

struct ClientStream {
    std::string client;
    std::string stream;
    static ClientStream decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"client", client}, {"stream", stream}}; }
};

struct Acceptance {
    bool accepted = false;
    static Acceptance decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"accepted", accepted}}; }
};

struct StartAnswer {
    bool started = false;
    static StartAnswer decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"started", started}}; }
};

struct StopAnswer {
    bool stopped = false;
    static StopAnswer decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"stopped", stopped}}; }
};

struct DevicesChanged {
    int pid = 0;
    std::vector<std::string> deviceIDs;
    static DevicesChanged decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"pid", pid}, {"deviceIDs", deviceIDs}}; }
};

namespace name {
inline constexpr std::string_view publish = "cmio.publish";
inline constexpr std::string_view devices = "cmio.devices";
inline constexpr std::string_view streamStart = "cmio.stream.start";
inline constexpr std::string_view streamStop = "cmio.stream.stop";
inline constexpr std::string_view consume = "cmio.consume";
inline constexpr std::string_view send = "cmio.send";
inline constexpr std::string_view scheduledOutput = "cmio.scheduledOutput";
inline constexpr std::string_view clientConnect = "cmio.client.connect";
inline constexpr std::string_view clientDisconnect = "cmio.client.disconnect";
inline constexpr std::string_view sample = "cmio.sample";
inline constexpr std::string_view published = "cmio.published";
inline constexpr std::string_view removed = "cmio.removed";
} // namespace name

inline constexpr Method<Publication> publish{name::publish};
inline constexpr Method<Empty, DeviceList> devices{name::devices};
inline constexpr Method<StreamAddress, StreamOutcome> startStream{name::streamStart};
inline constexpr Method<StreamAddress, StreamOutcome> stopStream{name::streamStop};
inline constexpr Method<ConsumeRequest, ConsumedSample> consume{name::consume};
inline constexpr Method<SentSample> send{name::send};
inline constexpr Method<ScheduledOutput> reportScheduledOutput{name::scheduledOutput};

inline constexpr Call<ClientIdentity, Acceptance> connectClient{name::clientConnect, callTimeout};
inline constexpr Call<ClientStream, StartAnswer> startClientStream{name::streamStart, callTimeout};
inline constexpr Call<ClientStream, StopAnswer> stopClientStream{name::streamStop, callTimeout};
inline constexpr Call<ClientReference, Empty> disconnectClient{name::clientDisconnect, callTimeout};
// The sink's pace: a feeder that cannot hand over a buffer within a second
// has none to give in time.
inline constexpr Call<ConsumeQuestion, ConsumedSample> consumeFromFeeder{name::consume,
                                                                         std::chrono::milliseconds(1000)};

inline constexpr Event<ReceivedSample> sampleReceived{name::sample};
inline constexpr Event<FedOutput> outputScheduled{name::scheduledOutput};
inline constexpr Event<DevicesChanged> devicesPublished{name::published};
inline constexpr Event<DevicesChanged> devicesRemoved{name::removed};

inline constexpr std::string_view topic = "cmio";

} // namespace ostrel::platform::service::protocol::camera
