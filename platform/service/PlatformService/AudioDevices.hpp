// The machine's audio devices: what the audio server published, kept per
// publishing connection, so the devices live exactly as long as the
// connection of the audio server process that runs them. The messages are
// those of protocol::audio (AudioProtocol.hpp).
//
// A publication replaces the caller's devices (an empty list withdraws
// them); the device list gives every published device with the object IDs
// CoreAudio uses for it and its streams. Each device is a map with "uid"
// and "name" (text, required), "manufacturer", "modelUID" (text),
// "transportType", "bufferFrameSize" (numbers), "sampleRate" (a positive
// number), "canBeDefault", "canBeDefaultSystem" (booleans) and "streams":
// maps with "direction" ("input" or "output"), "channels",
// "startingChannel", "latency" (numbers) and "format" (the stream's
// AudioStreamBasicDescription by member name). Other members are kept and
// handed on as they are. Subscribers of "audio" hear `devicesPublished` and
// `devicesRemoved`; the system log says "audio server published ..." and
// "device removed ...".
//
// Client I/O: a publisher that names an "ioToken" in its publication serves
// I/O and controls on its connection. An I/O open (with the client's
// exchange memory and wake-up eventfd) becomes the call `attachIO` to that
// publisher with the descriptors; its answer answers the open. Closing the
// I/O, or the end of the client's connection, becomes `detachIO` to the
// publisher. A control request becomes the call `askControl`. A call that
// the publisher does not answer fails as every call does (Protocol.hpp);
// when its connection ended first, with `serverWentAway`. The publisher
// reports what became of an I/O that ended; the service logs it ("audio:
// I/O of pid <pid> on <uid> ended after <n> cycles, <m> missed, <k>
// overrun") and tells subscribers of "audio" (`endedIO`, the same body).
//
// Threads: the service's loop thread only (methods and connection ends both
// run there), so the registry needs no lock.
#pragma once

#include "PlatformService.hpp"
#include "PublisherRegistry.hpp"

#include <OstrelPlatformService/AudioProtocol.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ostrel::platform::service {

class AudioDeviceRegistry {
public:
    explicit AudioDeviceRegistry(PlatformService& service);

    // Throws std::invalid_argument for a publication that is not a list of
    // well-formed devices, or names a UID another process published.
    void publish(const Peer& peer, const nlohmann::json& devices, const std::string& ioToken = {});
    void connectionEnded(std::uint64_t connection);
    nlohmann::json list() const;

    // Client I/O and controls (see above). Each throws std::invalid_argument
    // with the reason to answer.
    void open(const Peer& peer, const protocol::audio::IOOpen& request, Message& message,
              const Responder& responder);
    void close(const Peer& peer, const protocol::audio::IOReference& reference);
    void ended(const Peer& peer, const nlohmann::json& body);
    void control(const Peer& peer, const protocol::audio::ControlRequest& request,
                 const Responder& responder);

private:
    struct Device {
        std::string uid;
        std::string name;
        std::uint32_t objectID = 0;
        std::vector<std::uint32_t> streamIDs;
        // As published, with the object IDs added.
        nlohmann::json record;
    };
    // An open I/O: the client it serves and the audio server that runs it.
    struct ClientIO {
        std::uint64_t client = 0;
        std::uint64_t publisher = 0;
    };

    Device parseDevice(const nlohmann::json& device) const;
    void assignObjectIDs(Device& device, const Device* before);
    // The connection of the audio server that runs the device `uid`; throws
    // when there is none, or it does not serve clients ("the audio device
    // <uid> <serves>").
    std::uint64_t serverOf(const std::string& uid, const char* serves) const;
    static std::string unanswered(CallOutcome outcome, std::string error);
    void detach(std::uint64_t id, const ClientIO& io);

    PlatformService& service_;
    PublisherRegistry<Device> registry_;
    std::map<std::uint64_t, ClientIO> open_;
    std::uint64_t nextIO_ = 1;
    // Connections whose latest publication serves I/O (named an "ioToken").
    std::set<std::uint64_t> serving_;
    // Connections that have served I/O, until they end.
    std::set<std::uint64_t> servers_;
};

} // namespace ostrel::platform::service
