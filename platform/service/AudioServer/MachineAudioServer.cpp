/*
 * Hosts the machine's audio plug-ins, publishes their devices to the platform service and serves
 * the I/O and mute requests that come back. Messages arrive through routes set once per process,
 * which look up the running server and queue the work. One control thread takes it in order and is
 * the one that touches clients_, so that map has no lock. If the service is lost, the clients are
 * dropped and the same devices are published again on reconnection. stop withdraws the devices,
 * then ends the control thread, which detaches the remaining clients.
 */
#include <OstrelAudioServer/MachineAudioServer.hpp>

#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

namespace ostrel::platform::audioserver {

using nlohmann::json;
namespace audio = service::protocol::audio;

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

json formatDescription(const AudioStreamBasicDescription& format) {
    return {{"sampleRate", format.mSampleRate},
            {"formatID", format.mFormatID},
            {"formatFlags", format.mFormatFlags},
            {"bytesPerPacket", format.mBytesPerPacket},
            {"framesPerPacket", format.mFramesPerPacket},
            {"bytesPerFrame", format.mBytesPerFrame},
            {"channelsPerFrame", format.mChannelsPerFrame},
            {"bitsPerChannel", format.mBitsPerChannel}};
}

// A property the device may not have, such as a model UID it leaves empty.
template <class Read> void addIfReadable(json& record, const char* key, Read read) {
    // The right side of an assignment is evaluated first, so a read that throws leaves the key out
    // instead of leaving a null behind. Other exception types still pass through.
    try {
        record[key] = read();
    } catch (const AudioServerError&) {
    }
}

// The one server of this process, to which the shared connection's routes
// lead (they outlive any server).
std::mutex serverMutex;
MachineAudioServer* runningServer = nullptr;

// The action runs with serverMutex held, so stop cannot get past clearing runningServer while an
// action is using the server. An action must therefore not call stop on the same thread: it would
// deadlock.
template <class Action> void withRunningServer(Action action) {
    std::lock_guard lock(serverMutex);
    if (runningServer != nullptr)
        action(*runningServer);
}

// A work item that is no message of the service: its connection ended.
constexpr const char* connectionEndedWork = "";

} // namespace

// A root of /Volumes/Test gives /Volumes/Test/Library/Audio/Plug-Ins/HAL.
std::filesystem::path machinePlugInFolder(const std::filesystem::path& root) {
    return root / "Library" / "Audio" / "Plug-Ins" / "HAL";
}

// The name and the stream properties are required: an error reading one of them leaves this
// function and fails start. Properties read through addIfReadable are merely left out of the
// record.
json machineDescription(Device& device) {
    PlugIn& plugIn = device.plugIn();
    const AudioObjectID id = device.objectID();
    json record = {{"uid", device.uid()},
                   {"name", plugIn.getString(id, global(kAudioObjectPropertyName))},
                   {"sampleRate", device.sampleRate()},
                   {"bufferFrameSize", device.bufferFrameSize()},
                   {"plugIn", plugIn.info().identifier}};
    addIfReadable(record, "manufacturer",
                  [&] { return plugIn.getString(id, global(kAudioObjectPropertyManufacturer)); });
    addIfReadable(record, "modelUID",
                  [&] { return plugIn.getString(id, global(kAudioDevicePropertyModelUID)); });
    addIfReadable(record, "transportType",
                  [&] { return plugIn.get<UInt32>(id, global(kAudioDevicePropertyTransportType)); });
    addIfReadable(record, "canBeDefault", [&] {
        return plugIn.get<UInt32>(id, global(kAudioDevicePropertyDeviceCanBeDefaultDevice)) != 0;
    });
    addIfReadable(record, "canBeDefaultSystem", [&] {
        return plugIn.get<UInt32>(id, global(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice)) != 0;
    });
    json streams = json::array();
    // Asked in the global scope, the list covers input and output streams together, so each
    // stream's direction is read from the stream itself. A direction of 1 is input; other values
    // are recorded as output.
    for (AudioObjectID stream : plugIn.getArray<AudioObjectID>(id, global(kAudioDevicePropertyStreams))) {
        const auto format =
            plugIn.get<AudioStreamBasicDescription>(stream, global(kAudioStreamPropertyVirtualFormat));
        streams.push_back(
            {{"direction",
              plugIn.get<UInt32>(stream, global(kAudioStreamPropertyDirection)) == 1 ? "input" : "output"},
             {"channels", format.mChannelsPerFrame},
             {"startingChannel", plugIn.get<UInt32>(stream, global(kAudioStreamPropertyStartingChannel))},
             {"latency", plugIn.get<UInt32>(stream, global(kAudioStreamPropertyLatency))},
             {"format", formatDescription(format)}});
    }
    record["streams"] = std::move(streams);
    return record;
}

// folder_ is built from root_, not from the parameter, which has been moved from by then. Members
// are initialized in the order of their declaration, so root_ must stay declared before folder_.
MachineAudioServer::MachineAudioServer(std::filesystem::path root, AudioServerOptions options)
    : root_(std::move(root)), folder_(machinePlugInFolder(root_)), server_(options) {}

// Also covers a start that threw after creating the control thread: a thread still joinable when
// its object is destroyed would end the process.
MachineAudioServer::~MachineAudioServer() {
    stop("its owner went");
}

// Calls can arrive as soon as the devices are published, so the plug-ins, runningServer, the
// routes and the control thread are all ready before that request. On failure it throws and leaves
// the control thread to stop.
void MachineAudioServer::start(std::function<void()> serviceGone,
                               std::function<void(const std::string&)> republished) {
    serviceGone_ = std::move(serviceGone);
    republished_ = std::move(republished);
    // Made on first start so that whoever installs a plug-in finds the place.
    std::error_code ignored;
    // An error here is not fatal; loading is attempted whatever the outcome.
    std::filesystem::create_directories(folder_, ignored);
    plugInsLoaded_ = server_.loadPlugIns(folder_);

    devices_ = json::array();
    published_ = json::array();
    for (Device* device : server_.devices()) {
        // The descriptions are kept so that connectionReopened can publish them again without
        // asking the plug-ins.
        devices_.push_back(machineDescription(*device));
        published_.push_back(device->uid());
    }
    {
        std::lock_guard lock(serverMutex);
        runningServer = this;
    }
    // The routes belong to the process, not to this object. They capture no server and find the
    // current one at each message, so a server started later in the same process is served by the
    // same routes.
    static std::once_flag routed;
    std::call_once(routed, [] {
        const auto forward = [](service::Message& event) {
            // With no server running the message is not moved from and stays with the caller.
            withRunningServer([&](MachineAudioServer& server) { server.receive(std::move(event)); });
        };
        service::routeMachineCall(audio::attachIO, forward);
        service::routeMachineCall(audio::askControl, forward);
        service::routeMachineEvent(audio::detachIO, forward);
        service::onMachineConnectionClosed(
            [] { withRunningServer([](MachineAudioServer& server) { server.connectionEnded(); }); });
        service::onMachineConnectionReopened(
            [] { withRunningServer([](MachineAudioServer& server) { server.connectionReopened(); }); });
    });
    // Started before publishing, so a client's first request finds a thread waiting for it.
    control_ = std::thread([this] { controlLoop(); });
    service::ServiceStatus status;
    std::string error;
    auto connection = service::machineConnection(status, error);
    if (!connection)
        throw AudioServerError("cannot reach the platform service of the machine at " + root_.string() +
                               ": " + error);
    // The token tells the service that this connection serves client I/O:
    // the clients' descriptors and controls come to it as calls.
    const service::ServiceReply reply =
        connection->request(audio::publish, audio::AudioPublication{devices_, "client I/O"});
    if (!reply.ok())
        throw AudioServerError("the platform service refused the audio devices: " + reply.error);
    // Set only after the service has accepted the devices. Until then a reconnection publishes
    // nothing and stop has nothing to withdraw.
    publishing_ = true;
    writeSystemLog("audio", "audio server serving " + std::to_string(published_.size()) + " device(s) of " +
                                std::to_string(plugInsLoaded_) + " plug-in(s) from " + folder_.string());
}

// Only queues, so the thread delivering messages does not wait for plug-in work.
void MachineAudioServer::receive(service::Message event) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(event));
    changed_.notify_all();
}

// Runs with serverMutex held, so the serviceGone callback must not stop or destroy this server
// directly; it has to leave that to another thread. After an orderly stop of the service nothing
// is queued, and the clients stay until stop is called.
void MachineAudioServer::connectionEnded() {
    if (service::serviceStoppedInOrder({root_})) {
        if (serviceGone_)
            serviceGone_();
        return;
    }
    writeSystemLog("audio", "audio server lost the platform service; its clients' I/O ended, and its devices "
                            "go to the service that is started next");
    // The loss goes through the queue because clients_ belongs to the control thread. It also
    // keeps its place in the order: attachments queued earlier are handled first and then dropped
    // with the rest.
    service::Message ended;
    ended.name = connectionEndedWork;
    receive(std::move(ended));
}

// Called under serverMutex like connectionEnded, so the republished callback is bound by the same
// rule. A refusal leaves publishing_ set, and the next reconnection tries again.
void MachineAudioServer::connectionReopened() {
    if (!publishing_)
        return;
    const service::ServiceReply reply =
        service::machineRequest(audio::publish, audio::AudioPublication{devices_, "client I/O"});
    writeSystemLog("audio", reply.ok()
                                ? "audio server published its devices to the restarted platform service"
                                : "the restarted platform service refused the audio devices: " + reply.error);
    // An empty string reports success; otherwise the callback gets the service's error text.
    if (republished_)
        republished_(reply.ok() ? std::string() : reply.error);
}

// Can be called again, as the destructor does after an explicit stop: each step checks whether it
// still has something to do. It must not run on the control thread, which it joins.
void MachineAudioServer::stop(const std::string& reason) {
    {
        // Taking the lock waits for a message or connection event now being delivered; after this
        // block the routes no longer reach this server.
        std::lock_guard lock(serverMutex);
        if (runningServer == this)
            runningServer = nullptr;
    }
    if (publishing_) {
        publishing_ = false;
        writeSystemLog("audio", "audio server ending: " + reason);
        // Withdrawn before the clients go, so no process picks a device that is going.
        service::machineRequest(audio::publish, audio::AudioPublication{json::array(), {}});
    }
    if (control_.joinable()) {
        {
            // Set under the mutex so that the control thread cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        control_.join();
    }
}

// The lock covers only taking an item from the queue, so receive is not held up while a request is
// handled.
void MachineAudioServer::controlLoop() {
    for (;;) {
        service::Message event;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ending_ || !work_.empty(); });
            // Tested before the queue, so work still waiting when the server ends is not handled.
            if (ending_)
                break;
            event = std::move(work_.front());
            work_.pop_front();
        }
        if (event.name == connectionEndedWork) {
            // Nobody to report to: the service that knew these clients is gone.
            clients_.clear();
        } else if (event.name == audio::attachIO.name) {
            attach(event);
        } else if (event.name == audio::detachIO.name) {
            detach(audio::IOReference::decode(event.body).id);
        } else if (event.name == audio::askControl.name) {
            control(event);
        }
    }
    // The clients stop with the server.
    while (!clients_.empty())
        detach(clients_.begin()->first);
}

// Turns a request into a RemoteClient on the named device. A failure inside the try block is
// logged and sent back as a refusal, so the asking process gets an answer and the loop goes on.
void MachineAudioServer::attach(service::Message& event) {
    const audio::IOAttach asked = audio::IOAttach::decode(event.body);
    try {
        Device* device = server_.findDevice(asked.uid);
        if (device == nullptr)
            throw AudioServerError("no audio device " + asked.uid);
        // Checked before the descriptors are indexed. Their order matters: RemoteClient is given
        // the first and the second as separate arguments.
        if (event.descriptors.size() != 2)
            throw AudioServerError("an audio I/O needs its exchange memory and its wake-up");
        RemoteClientOptions options{.processID = asked.pid,
                                    .bundleID = asked.bundleID,
                                    .plays = asked.plays,
                                    .records = asked.records};
        auto client = std::make_unique<RemoteClient>(*device, event.descriptors[0].release(),
                                                     event.descriptors[1].release(), std::move(options));
        // Read now because the pointer is null once it has been moved into the map.
        const UInt32 clientID = client->clientID();
        // Keyed by the ID from the request, which is what a detach message names, and not by the
        // device's own client ID.
        clients_.emplace(asked.id, std::move(client));
        writeSystemLog("audio",
                       "pid " + std::to_string(asked.pid) + " started I/O on \"" + asked.uid + "\" (" +
                           (asked.plays ? (asked.records ? "plays and records" : "plays") : "records") +
                           ", client " + std::to_string(clientID) + ")");
        service::answerMachineCall(event, audio::IOAttached{clientID}.encode());
    } catch (const std::exception& failure) {
        writeSystemLog("audio", "refused I/O of pid " + std::to_string(asked.pid) + ": " + failure.what());
        service::refuseMachineCall(event, failure.what());
    }
}

// Sets a mute when the request carries a value and merely reads it when it does not. Both ways end
// in an answer with the mute's present state, and a failure inside the try block in a refusal.
void MachineAudioServer::control(const service::Message& event) {
    const audio::ControlQuestion asked = audio::ControlQuestion::decode(event.body);
    const audio::ControlRequest& request = asked.request;
    try {
        Device* device = server_.findDevice(request.uid);
        if (device == nullptr)
            throw AudioServerError("no audio device " + request.uid);
        if (request.control != "mute")
            throw AudioServerError("no such control: " + request.control);
        // Needed because the choice below treats whatever is not "input" as output.
        if (request.scope != "input" && request.scope != "output")
            throw AudioServerError("a control's scope is \"input\" or \"output\"");
        const AudioObjectPropertyScope scope =
            request.scope == "input" ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
        PlugIn& plugIn = device->plugIn();
        // Stays unknown if no control matches, which is refused below. The search does not stop at
        // a match, so with several mutes of the same scope the last one listed is used.
        AudioObjectID mute = kAudioObjectUnknown;
        for (AudioObjectID candidate :
             plugIn.getArray<AudioObjectID>(device->objectID(), global(kAudioObjectPropertyControlList)))
            if (plugIn.get<AudioClassID>(candidate, global(kAudioObjectPropertyClass)) ==
                    kAudioMuteControlClassID &&
                plugIn.get<UInt32>(candidate, global(kAudioControlPropertyScope)) == scope)
                mute = candidate;
        if (mute == kAudioObjectUnknown)
            throw AudioServerError("the device has no " + request.scope + " mute");
        // A value of 0 unmutes and any other mutes: 5 is written as 1.
        if (request.value) {
            plugIn.set<UInt32>(mute, global(kAudioBooleanControlPropertyValue), *request.value != 0 ? 1 : 0);
            writeSystemLog("audio", "pid " + std::to_string(asked.pid) + " set the " + request.scope +
                                        " mute of " + device->uid() + " to " +
                                        (*request.value != 0 ? "on" : "off"));
        }
        // Read back from the plug-in, so the answer is the state it reports and not an echo of the
        // request.
        const UInt32 value = plugIn.get<UInt32>(mute, global(kAudioBooleanControlPropertyValue));
        service::answerMachineCall(event, audio::ControlValue{value}.encode());
    } catch (const std::exception& failure) {
        service::refuseMachineCall(event, failure.what());
    }
}

// An unknown ID is ignored, as when the client was already dropped with a lost connection. The ID
// is taken by value, so the closing loop can pass the key of the entry that is erased here.
void MachineAudioServer::detach(std::uint64_t id) {
    auto found = clients_.find(id);
    if (found == clients_.end())
        return;
    std::unique_ptr<RemoteClient> client = std::move(found->second);
    clients_.erase(found);
    // The counters live in the client, so the report is filled in before the client is destroyed.
    // It is sent only afterwards, when the client no longer exists.
    const audio::IOEnded report{id,
                                client->processID(),
                                client->deviceUID(),
                                client->cyclesServed(),
                                client->missedCycles(),
                                client->overrunCycles()};
    client.reset();
    service::machineRequest(audio::reportEndedIO, report);
}

} // namespace ostrel::platform::audioserver
