// The machine's CoreMediaIO devices: what camera extensions published,
// kept per publishing connection, so a device lives exactly as long as the
// connection of the extension process that published it.
//
// The messages are those of protocol::camera (CameraProtocol.hpp): a
// publication replaces the caller's devices (an empty list withdraws them);
// the device list gives every published device with the object IDs the
// hardware interface uses for it and its streams. Subscribers of "cmio"
// hear `devicesPublished` and `devicesRemoved`; the system log says
// "extension published ..." and "device removed ...".
//
// Threads: the service's loop thread only (methods and connection ends both
// run there), so the registry needs no lock.
#pragma once

#include "PlatformService.hpp"
#include "PublisherRegistry.hpp"

#include <OstrelPlatformService/CameraProtocol.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::service {

// What the service knows of one published stream.
struct PublishedStream {
    std::uint64_t publisher = 0; // the extension's connection
    int publisherPid = 0;
    std::uint32_t deviceObjectID = 0;
    std::uint32_t objectID = 0;
    std::string streamID;
    std::string name;
    std::string deviceName;
    bool sink = false;
};

class CameraDeviceRegistry {
public:
    explicit CameraDeviceRegistry(PlatformService& service);

    // Throws std::invalid_argument for a publication that is not a list of
    // well-formed devices, or names a device another process published.
    void publish(const Peer& peer, const nlohmann::json& devices);
    void connectionEnded(std::uint64_t connection);
    nlohmann::json list() const;
    std::optional<PublishedStream> stream(std::uint32_t objectID) const;
    std::optional<PublishedStream> stream(std::uint64_t publisher, const std::string& streamID) const;
    // Whether the object is a device some extension publishes.
    bool isDevice(std::uint32_t objectID) const;

private:
    struct Stream {
        std::uint32_t objectID = 0;
        std::string streamID;
        std::string name;
        bool sink = false;
        std::int64_t sinkQueueSize = 0; // what the extension advertises; 0: not said
    };
    struct Device {
        std::uint32_t objectID = 0;
        std::string deviceID;
        std::string name;
        std::string model;
        std::string manufacturer;
        std::int64_t transportType = 0;
        std::vector<Stream> streams;
    };

    Device parseDevice(const nlohmann::json& device) const;
    static PublishedStream record(std::uint64_t publisher, int pid, const Device& device,
                                  const Stream& stream);
    void assignObjectIDs(Device& device, const Device* before);

    PublisherRegistry<Device> registry_;
};

} // namespace ostrel::platform::service
