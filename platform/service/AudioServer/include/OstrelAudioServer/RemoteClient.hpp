// One client of another process on a device of the machine's audio server:
// its shared exchange memory mapped, its wake-up eventfd, and its place among
// the device's clients. The device's I/O thread serves it once per cycle as
// the exchange's timeline says (<OstrelPlatform/AudioExchange.hpp>): the
// recorded input into its slot, its published output into the mix, then the
// wake-up; a client that is late contributes silence and is counted.
//
// Thread roles: construction and destruction on the server's control
// thread; `serve` on the device's I/O thread only (real-time: no lock, no
// allocation, no log; one write to the eventfd). Counters may be read from
// any thread.
#pragma once

#include <OstrelAudioServer/Device.hpp>

#include <atomic>
#include <cstdint>

namespace ostrel::platform {
struct AudioExchange;
}

namespace ostrel::platform::audioserver {

struct RemoteClientOptions {
    pid_t processID = 0;
    std::string bundleID{};
    bool plays = false;
    bool records = false;
};

class RemoteClient {
public:
    // Takes ownership of both descriptors. Throws AudioServerError when the
    // memory cannot be mapped or does not fit the device, or the device
    // refuses the client; nothing is left attached then.
    RemoteClient(Device& device, int memory, int wake, RemoteClientOptions options);
    // Stops the client's I/O and removes it from the device, then unmaps.
    ~RemoteClient();
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    UInt32 clientID() const { return clientID_; }
    pid_t processID() const { return options_.processID; }
    const std::string& deviceUID() const { return device_.uid(); }
    std::uint64_t cyclesServed() const;
    std::uint64_t missedCycles() const;
    std::uint64_t overrunCycles() const;

private:
    void serve(const IOCycle& cycle);
    void wake();
    void release();

    Device& device_;
    const RemoteClientOptions options_;
    int memory_ = -1;
    int wake_ = -1;
    AudioExchange* exchange_ = nullptr;
    UInt32 clientID_ = 0;
    // The I/O thread's own count of this client's cycles.
    std::uint64_t cycle_ = 0;
};

} // namespace ostrel::platform::audioserver
