// The machine's audio devices: what the audio server published, kept per
// publishing connection, so the devices live exactly as long as the
// connection of the audio server process that runs them.
//
// Methods: "audio.publish" {"devices": [...]} replaces the caller's devices
// (an empty list withdraws them); "audio.devices" lists every published
// device with the object IDs CoreAudio uses for it and its streams. Each
// device is a map with "uid" and "name" (text, required), "manufacturer",
// "modelUID" (text), "transportType", "bufferFrameSize" (numbers),
// "sampleRate" (a positive number), "canBeDefault", "canBeDefaultSystem"
// (booleans) and "streams": maps with "direction" ("input" or "output"),
// "channels", "startingChannel", "latency" (numbers) and "format" (the
// stream's AudioStreamBasicDescription by member name). Other members are
// kept and handed on as they are. Events to subscribers of "audio":
// "audio.published" and "audio.removed", each {"pid", "uids"}; the system
// log says "audio server published ..." and "device removed ...".
//
// Threads: the service's loop thread only (methods and connection ends both
// run there), so the registry needs no lock.
#pragma once

#include "PlatformService.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ostrel::platform::service {

class AudioDeviceRegistry {
public:
    explicit AudioDeviceRegistry(PlatformService& service);

    // Throws std::invalid_argument for a publication that is not a list of
    // well-formed devices, or names a UID another process published.
    void publish(const Peer& peer, const nlohmann::json& devices);
    void connectionEnded(std::uint64_t connection);
    nlohmann::json list() const;

private:
    struct Device {
        std::string uid;
        std::string name;
        std::uint32_t objectID = 0;
        std::vector<std::uint32_t> streamIDs;
        // As published, with the object IDs added.
        nlohmann::json record;
    };
    struct Publisher {
        int pid = 0;
        std::vector<Device> devices;
    };

    static Device parseDevice(const nlohmann::json& device);
    void assignObjectIDs(Device& device, const Publisher* previous);
    void announce(const std::string& event, int pid, const std::vector<const Device*>& devices,
                  const std::string& logText);

    PlatformService& service_;
    std::map<std::uint64_t, Publisher> publishers_;
    // Never reused, so a stale ID in a client never names a newer device.
    std::uint32_t nextObjectID_ = 0x2000;
};

} // namespace ostrel::platform::service
