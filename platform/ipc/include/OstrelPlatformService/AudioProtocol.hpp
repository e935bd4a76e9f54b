// The machine's audio devices: what the audio server publishes, and the
// client I/O and controls that the service hands on to it.
//
// Methods (process -> service):
//   audio.publish   audio server  AudioPublication -> {}; replaces the caller's devices
//   audio.devices   any           {} -> AudioDeviceList
//   audio.io.open   client        IOOpen + its exchange memory and wake-up -> IOOpened
//   audio.io.close  client        IOReference -> {}
//   audio.io.ended  audio server  IOEnded -> {}
//   audio.control   client        ControlRequest -> ControlValue
// Calls (service -> the device's audio server, answered with call.answer):
//   audio.io.attach  IOAttach + the client's two descriptors -> IOAttached
//   audio.control    ControlQuestion -> ControlValue
// Events:
//   audio.io.detach  to the audio server: IOReference
//   audio.io.ended   to subscribers of "audio": IOEnded
//   audio.published, audio.removed  to subscribers of "audio": AudioDevicesChanged
//
// Threads: constants and pure functions, any thread.
#pragma once

#include <OstrelPlatformService/Protocol.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::service::protocol::audio {

// {"devices": [...], "ioToken"}: a publisher that names a token serves
// client I/O and controls on its connection. The device records are the
// registry's to check.
struct AudioPublication {
    nlohmann::json devices;
    std::string ioToken;
    // Throws `a publication is a map with "devices"`.
    static AudioPublication decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

using AudioDeviceList = protocol::DeviceList;

struct IOOpen {
    std::string uid;
    bool plays = false;
    bool records = false;
    std::string bundleID;
    // Throws `an audio I/O open is a map with "uid"`, `a published audio
    // device needs "uid"`, `"uid" must be text`, `an audio I/O plays,
    // records or both`.
    static IOOpen decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct IOOpened {
    std::uint64_t id = 0;
    static IOOpened decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"id", id}}; }
};

// One I/O by the number the service gave it; 0 when the body names none.
struct IOReference {
    std::uint64_t id = 0;
    static IOReference decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"id", id}}; }
};

struct IOAttach {
    std::uint64_t id = 0;
    std::string uid;
    int pid = 0;
    bool plays = false;
    bool records = false;
    std::string bundleID;
    static IOAttach decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct IOAttached {
    std::uint32_t client = 0; // the audio server's client ID
    static IOAttached decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"client", client}}; }
};

struct IOEnded {
    std::uint64_t id = 0;
    int pid = 0;
    std::string uid;
    std::uint64_t cycles = 0;
    std::uint64_t missed = 0;
    std::uint64_t overrun = 0;
    // Throws `an ended I/O is a map`.
    static IOEnded decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct ControlRequest {
    std::string uid;
    std::string control;                // "mute"
    std::string scope;                  // "input" or "output"
    std::optional<std::uint32_t> value; // to set it; none to read it
    // Throws `a control request is a map with "uid"` and the texts of IOOpen's "uid".
    static ControlRequest decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

// The request as the audio server hears it, with the asking process.
struct ControlQuestion {
    ControlRequest request;
    int pid = 0;
    static ControlQuestion decode(const nlohmann::json& body);
    nlohmann::json encode() const;
};

struct ControlValue {
    std::uint32_t value = 0;
    static ControlValue decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"value", value}}; }
};

struct AudioDevicesChanged {
    int pid = 0;
    std::vector<std::string> uids;
    static AudioDevicesChanged decode(const nlohmann::json& body);
    nlohmann::json encode() const { return {{"pid", pid}, {"uids", uids}}; }
};

namespace name {
inline constexpr std::string_view publish = "audio.publish";
inline constexpr std::string_view devices = "audio.devices";
inline constexpr std::string_view ioOpen = "audio.io.open";
inline constexpr std::string_view ioClose = "audio.io.close";
inline constexpr std::string_view ioEnded = "audio.io.ended";
inline constexpr std::string_view ioAttach = "audio.io.attach";
inline constexpr std::string_view ioDetach = "audio.io.detach";
inline constexpr std::string_view control = "audio.control";
inline constexpr std::string_view published = "audio.published";
inline constexpr std::string_view removed = "audio.removed";
} // namespace name

inline constexpr Method<AudioPublication> publish{name::publish};
inline constexpr Method<Empty, AudioDeviceList> devices{name::devices};
inline constexpr Method<IOOpen, IOOpened> openIO{name::ioOpen};
inline constexpr Method<IOReference> closeIO{name::ioClose};
inline constexpr Method<IOEnded> reportEndedIO{name::ioEnded};
inline constexpr Method<ControlRequest, ControlValue> control{name::control};

inline constexpr Call<IOAttach, IOAttached> attachIO{name::ioAttach, callTimeout};
inline constexpr Call<ControlQuestion, ControlValue> askControl{name::control, callTimeout};

inline constexpr Event<IOReference> detachIO{name::ioDetach};
inline constexpr Event<IOEnded> endedIO{name::ioEnded};
inline constexpr Event<AudioDevicesChanged> devicesPublished{name::published};
inline constexpr Event<AudioDevicesChanged> devicesRemoved{name::removed};

inline constexpr std::string_view topic = "audio";

// Why an I/O open or a control has no answer when its audio server's
// connection ends first.
inline constexpr std::string_view serverWentAway = "the audio server went away";

} // namespace ostrel::platform::service::protocol::audio
