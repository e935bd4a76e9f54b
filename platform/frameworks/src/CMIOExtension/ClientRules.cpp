// The framework's rules for a camera-extension client: which starts reach a
// stream's source, which stops, and the order of a disconnection.
#include "ClientsAndStreams.hpp"

#include <OstrelPlatform/Clock.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace ostrel::platform {
namespace {

// Readers of a source stream, feeders of a sink stream.
std::vector<std::weak_ptr<ExtensionConnection>>& startersLocked(CMIOExtensionStream& stream) {
    auto& state = ExtensionConnection::stateOf(stream);
    return stream.direction() == CMIOExtensionStreamDirectionSource ? state.readers : state.feeders;
}

void addStarter(CMIOExtensionStream& stream, const std::shared_ptr<ExtensionConnection>& connection) {
    auto& state = ExtensionConnection::stateOf(stream);
    std::lock_guard lock(state.mutex);
    startersLocked(stream).push_back(connection);
}

void changeRemoteStarts(const ExtensionConnection& connection, CMIOExtensionStream& stream, int change) {
    if (!connection.remote())
        return;
    auto& state = ExtensionConnection::stateOf(stream);
    std::lock_guard lock(state.mutex);
    state.remoteStarts += change;
}

void removeStarter(CMIOExtensionStream& stream, const ExtensionConnection* connection) {
    auto& state = ExtensionConnection::stateOf(stream);
    std::lock_guard lock(state.mutex);
    std::erase_if(startersLocked(stream), [&](const auto& reader) {
        const auto locked = reader.lock();
        return !locked || locked.get() == connection;
    });
}

} // namespace

std::shared_ptr<CMIOExtensionStream> findStream(const CMIOExtensionProvider& provider,
                                                const std::string& streamID) {
    std::optional<NSUUID> wanted;
    try {
        wanted.emplace(streamID);
    } catch (const std::invalid_argument&) {
        return nullptr; // not a UUID: no stream has it
    }
    for (const auto& device : provider.devices())
        for (const auto& stream : device->streams())
            if (stream->streamID() == *wanted)
                return stream;
    return nullptr;
}

ExtensionConnection::ExtensionConnection(std::weak_ptr<CMIOExtensionProvider> owner,
                                         std::shared_ptr<CMIOExtensionClient> framework, std::string remoteID)
    : provider(std::move(owner)), client(std::move(framework)), remoteClientID(std::move(remoteID)) {}

ExtensionConnection::~ExtensionConnection() {
    dropQueueLocked();
}

std::shared_ptr<ExtensionConnection> ExtensionConnection::of(const CMIOExtensionClient& frameworkClient) {
    return frameworkClient.connection_.lock();
}

bool ExtensionConnection::startStream(const std::string& streamID) {
    auto owner = provider.lock();
    auto stream = owner ? findStream(*owner, streamID) : nullptr;
    auto source = stream ? stream->source() : nullptr;
    {
        std::lock_guard lock(mutex);
        if (!source || !connected)
            return false;
    }
    bool authorized = false;
    std::vector<CodeSigningCall> calls;
    {
        const CodeSigningWatch watch(client->pid());
        onClientQueue(*owner, [&] { authorized = source->authorizedToStartStreamForClient(client); });
        calls = watch.calls();
    }
    if (!authorized) {
        logRefusal(*stream, calls);
        return false;
    }
    // A reader is registered before the start, so the first frame a started
    // stream sends reaches it.
    bool firstStart = false;
    {
        std::lock_guard lock(mutex);
        auto entry = std::find_if(started.begin(), started.end(),
                                  [&](const auto& entry) { return entry.stream.lock() == stream; });
        if (entry == started.end())
            entry = started.insert(started.end(), {stream, 0});
        firstStart = entry->count++ == 0;
    }
    if (firstStart)
        addStarter(*stream, shared_from_this());
    if (firstStart && stream->direction() == CMIOExtensionStreamDirectionSink) {
        std::lock_guard lock(mutex);
        feedingSinceNanoseconds = hostTimeNanoseconds();
        staleLogged = false;
    }
    changeRemoteStarts(*this, *stream, +1);
    bool running = false;
    onClientQueue(*owner, [&] {
        std::shared_ptr<NSError> error;
        running = source->startStreamAndReturnError(&error);
    });
    if (running)
        return true;
    changeRemoteStarts(*this, *stream, -1);
    bool lastStart = false;
    {
        std::lock_guard lock(mutex);
        for (auto& entry : started)
            if (entry.stream.lock() == stream)
                lastStart = --entry.count == 0;
    }
    if (lastStart)
        removeStarter(*stream, this);
    return false;
}

bool ExtensionConnection::stopStream(const std::string& streamID) {
    auto owner = provider.lock();
    auto stream = owner ? findStream(*owner, streamID) : nullptr;
    auto source = stream ? stream->source() : nullptr;
    if (!source)
        return false;
    bool wasStarted = false, lastStart = false;
    {
        std::lock_guard lock(mutex);
        for (auto& entry : started)
            if (entry.stream.lock() == stream && entry.count > 0) {
                wasStarted = true;
                lastStart = --entry.count == 0;
            }
    }
    // Another client's stream is not this client's to stop.
    if (!wasStarted)
        return false;
    if (lastStart)
        removeStarter(*stream, this);
    changeRemoteStarts(*this, *stream, -1);
    bool stopped = false;
    onClientQueue(*owner, [&] {
        std::shared_ptr<NSError> error;
        stopped = source->stopStreamAndReturnError(&error);
    });
    return stopped;
}

void ExtensionConnection::disconnect() {
    std::vector<Started> running;
    {
        std::lock_guard lock(mutex);
        if (!connected)
            return;
        connected = false;
        dropQueueLocked();
        running.swap(started);
        changed.notify_all();
    }
    auto owner = provider.lock();
    auto source = owner ? owner->source() : nullptr;
    if (!source)
        return;
    // What the departed client left running is stopped before the provider
    // hears of the disconnection: a stop that came after would end whatever
    // a newer client started meanwhile.
    for (const auto& entry : running) {
        auto stream = entry.stream.lock();
        auto streamSource = stream ? stream->source() : nullptr;
        if (!streamSource)
            continue;
        removeStarter(*stream, this);
        for (int i = 0; i < entry.count; ++i) {
            changeRemoteStarts(*this, *stream, -1);
            onClientQueue(*owner, [&] {
                std::shared_ptr<NSError> error;
                streamSource->stopStreamAndReturnError(&error);
            });
        }
    }
    onClientQueue(*owner, [&] { source->disconnectClient(client); });
}

} // namespace ostrel::platform
