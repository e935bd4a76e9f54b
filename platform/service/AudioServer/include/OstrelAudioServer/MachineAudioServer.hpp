// The audio server of a simulated machine: a process of its own beside the
// platform service, so that a plug-in that crashes takes only this process
// down. It loads every plug-in bundle of the machine's plug-in folder,
//
//   <root>/Library/Audio/Plug-Ins/HAL/*.driver
//
// (the folder the platform's audio server reads, under the machine's root;
// installing a plug-in is copying its bundle there, and a server picks it up
// at its next start), publishes their devices to the platform service
// (protocol::audio::publish), and runs each device's I/O cycles on the real clock for
// the machine's processes. Its devices go when its connection to the service
// ends, so a killed server takes them with it.
//
// A service that is killed takes the clients' I/O with it (the clients
// reached this server through it; a new service knows none of them): the
// server detaches every client, waits for the system to start the service
// again and publishes its devices to the new one, whose processes find them
// under new object IDs. A service that stops in order ends the server.
#pragma once

#include <OstrelAudioServer/AudioServer.hpp>
#include <OstrelAudioServer/RemoteClient.hpp>

#include <OstrelPlatformService/Message.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::platform::audioserver {

std::filesystem::path machinePlugInFolder(const std::filesystem::path& root);

// What the machine's processes learn of a device through CoreAudio.
nlohmann::json machineDescription(Device& device);

// Clients of other processes reach a device through the service
// (protocol::audio::openIO): the service asks this server, on the
// connection it published on, to attach each (`attachIO`); the server
// attaches it as a RemoteClient on its control thread and answers the call;
// a client's close, or the end of its process, detaches it (`detachIO`).
// Controls come the same way (`askControl`).
//
// Thread roles: construct, start and stop on one thread; attachments and
// detachments run on the server's control thread.
class MachineAudioServer {
public:
    // `root` must be the machine of this process (OSTREL_PLATFORM_ROOT).
    explicit MachineAudioServer(std::filesystem::path root, AudioServerOptions options = {});
    ~MachineAudioServer();
    MachineAudioServer(const MachineAudioServer&) = delete;
    MachineAudioServer& operator=(const MachineAudioServer&) = delete;

    // Loads the plug-ins and publishes their devices. `serviceGone` runs on a
    // thread of the service connection if the service later stops in order;
    // `republished` after the devices went to a service started again after
    // the one before was killed, with what that service answered. Throws
    // AudioServerError when the service refuses or cannot be reached. One
    // server per process.
    void start(std::function<void()> serviceGone,
               std::function<void(const std::string& error)> republished = {});
    // Withdraws the devices; the server stops their I/O when it goes.
    void stop(const std::string& reason);

    AudioServer& server() { return server_; }
    std::size_t plugInsLoaded() const { return plugInsLoaded_; }
    const std::filesystem::path& plugInFolder() const { return folder_; }
    // The published devices, as the ready line shows them.
    nlohmann::json published() const { return published_; }

    // From the service connection's threads.
    void receive(service::Message event);
    void connectionEnded();
    void connectionReopened();

private:
    void controlLoop();
    void attach(service::Message& event);
    void detach(std::uint64_t id);
    void control(const service::Message& event);

    std::filesystem::path root_;
    std::filesystem::path folder_;
    AudioServer server_;
    std::size_t plugInsLoaded_ = 0;
    nlohmann::json published_ = nlohmann::json::array();
    nlohmann::json devices_ = nlohmann::json::array();
    // Read by the connection's threads too.
    std::atomic<bool> publishing_{false};
    std::function<void()> serviceGone_;
    std::function<void(const std::string&)> republished_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<service::Message> work_;
    bool ending_ = false;
    std::thread control_;
    // Control thread only.
    std::map<std::uint64_t, std::unique_ptr<RemoteClient>> clients_;
};

} // namespace ostrel::platform::audioserver
