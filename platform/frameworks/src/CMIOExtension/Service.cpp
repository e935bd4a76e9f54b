// The extension service: the provider published to the system, and the
// publication report that a process started with the
// OSTREL_PLATFORM_PUBLICATION_FD setting writes to that file descriptor. In
// a machine (OSTREL_PLATFORM_ROOT set) the provider's devices and streams
// are published to the machine's service, again whenever the provider adds
// or removes a device; the service withdraws them when this process's
// connection ends.
#include "ClientsAndStreams.hpp"

#include <OstrelPlatform/ExtensionTesting.hpp>
#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatform/World.hpp>
#include <OstrelPlatform/WorldChoice.hpp>
#include <OstrelPlatformService/CameraProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace ostrel::platform;
using nlohmann::json;
namespace machine = ostrel::platform::service;

namespace {

struct Service {
    std::mutex mutex;
    std::shared_ptr<CMIOExtensionProvider> provider;
    // Held while a publication is described and sent, so two changes from
    // different threads reach the service in the order they were made.
    std::mutex publishing;
};

Service& extensionService() {
    static Service* instance = [] {
        auto* created = new Service;
        onWorldReset([created] {
            std::shared_ptr<CMIOExtensionProvider> ended;
            {
                std::lock_guard lock(created->mutex);
                ended.swap(created->provider);
            }
        });
        return created;
    }();
    return *instance;
}

json propertiesJSON(const CMIOExtensionPropertyStore* properties) {
    json object = json::object();
    if (properties == nullptr)
        return object;
    for (const auto& [key, state] : properties->propertiesDictionary()) {
        if (const auto* text = std::get_if<std::string>(&state.value()))
            object[key] = *text;
        else if (const auto* number = std::get_if<std::int64_t>(&state.value()))
            object[key] = *number;
        else if (const auto* time = std::get_if<CMTime>(&state.value()))
            object[key] = json::array({time->value, time->timescale});
    }
    return object;
}

json timeJSON(CMTime time) {
    return json::array({time.value, time.timescale});
}

// What the system learns from a provider when its service starts: the
// provider's, devices' and streams' identities and their answers to a query
// of every property they offer.
json describe(const CMIOExtensionProvider& provider) {
    json description;
    std::shared_ptr<NSError> error;
    if (auto source = provider.source()) {
        auto answer = source->providerPropertiesForProperties(source->availableProperties(), &error);
        description["properties"] = propertiesJSON(answer.get());
    }
    description["devices"] = json::array();
    for (const auto& device : provider.devices()) {
        json deviceJSON{{"deviceID", device->deviceID().UUIDString()},
                        {"localizedName", device->localizedName()}};
        if (auto source = device->source()) {
            auto answer = source->devicePropertiesForProperties(source->availableProperties(), &error);
            deviceJSON["properties"] = propertiesJSON(answer.get());
        }
        deviceJSON["streams"] = json::array();
        for (const auto& stream : device->streams()) {
            json streamJSON{
                {"streamID", stream->streamID().UUIDString()},
                {"localizedName", stream->localizedName()},
                {"direction", stream->direction() == CMIOExtensionStreamDirectionSink ? "sink" : "source"},
                {"clockType", static_cast<long>(stream->clockType())}};
            if (auto source = stream->source()) {
                auto answer = source->streamPropertiesForProperties(source->availableProperties(), &error);
                streamJSON["properties"] = propertiesJSON(answer.get());
                streamJSON["formats"] = json::array();
                for (const auto& format : source->formats()) {
                    const CMVideoDimensions size =
                        CMVideoFormatDescriptionGetDimensions(format->formatDescription());
                    streamJSON["formats"].push_back(
                        {{"width", size.width},
                         {"height", size.height},
                         {"pixelFormat", CMFormatDescriptionGetMediaSubType(format->formatDescription())},
                         {"minFrameDuration", timeJSON(format->minFrameDuration())},
                         {"maxFrameDuration", timeJSON(format->maxFrameDuration())}});
                }
            }
            deviceJSON["streams"].push_back(std::move(streamJSON));
        }
        description["devices"].push_back(std::move(deviceJSON));
    }
    return description;
}

void reportPublication(const CMIOExtensionProvider& provider) {
    const char* setting = std::getenv("OSTREL_PLATFORM_PUBLICATION_FD");
    if (setting == nullptr || *setting == '\0')
        return;
    char* end = nullptr;
    const long descriptor = std::strtol(setting, &end, 10);
    if (*end != '\0' || descriptor < 0)
        return;
    const std::string line = describe(provider).dump() + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t result =
            ::write(static_cast<int>(descriptor), line.data() + written, line.size() - written);
        if (result <= 0)
            break;
        written += static_cast<std::size_t>(result);
    }
    // One report per process: closing tells the reader it is complete.
    ::close(static_cast<int>(descriptor));
    unsetenv("OSTREL_PLATFORM_PUBLICATION_FD");
}

// What the machine's service keeps of a device: what the hardware
// interface answers about it and its streams.
json machineDevice(const CMIOExtensionDevice& device, const std::string& manufacturer) {
    json published{{"deviceID", device.deviceID().UUIDString()},
                   {"name", device.localizedName()},
                   {"manufacturer", manufacturer},
                   {"streams", json::array()}};
    if (auto source = device.source()) {
        std::shared_ptr<NSError> error;
        auto answer = source->devicePropertiesForProperties(source->availableProperties(), &error);
        if (answer) {
            if (auto model = answer->model())
                published["model"] = *model;
            if (auto transport = answer->transportType())
                published["transportType"] = *transport;
        }
    }
    for (const auto& stream : device.streams()) {
        json entry{
            {"streamID", stream->streamID().UUIDString()},
            {"name", stream->localizedName()},
            {"direction", stream->direction() == CMIOExtensionStreamDirectionSink ? "sink" : "source"}};
        // A sink's feeding client makes its queue as large as the extension asks.
        if (auto source = stream->source();
            source && stream->direction() == CMIOExtensionStreamDirectionSink) {
            std::shared_ptr<NSError> error;
            auto answer = source->streamPropertiesForProperties(
                {CMIOExtensionPropertyStreamSinkBufferQueueSize}, &error);
            if (answer && answer->sinkBufferQueueSize() && *answer->sinkBufferQueueSize() > 0)
                entry["sinkBufferQueueSize"] = *answer->sinkBufferQueueSize();
        }
        published["streams"].push_back(std::move(entry));
    }
    return published;
}

machine::protocol::camera::Publication machinePublication(const CMIOExtensionProvider* provider) {
    json devices = json::array();
    if (provider == nullptr)
        return {devices};
    std::string manufacturer;
    if (auto source = provider->source()) {
        std::shared_ptr<NSError> error;
        auto answer = source->providerPropertiesForProperties(source->availableProperties(), &error);
        if (answer && answer->manufacturer())
            manufacturer = *answer->manufacturer();
    }
    for (const auto& device : provider->devices())
        devices.push_back(machineDevice(*device, manufacturer));
    return {devices};
}

// Sends the published provider's devices (none once it stopped) to the
// machine's service. A service that is not running has been named in the
// system log by the connection; a refusal is logged here.
void publishToMachine() {
    if (worldKind() == WorldKind::inProcess)
        return;
    auto& s = extensionService();
    std::lock_guard publishing(s.publishing);
    std::shared_ptr<CMIOExtensionProvider> provider;
    {
        std::lock_guard lock(s.mutex);
        provider = s.provider;
    }
    const machine::ServiceReply reply =
        machine::machineRequest(machine::protocol::camera::publish, machinePublication(provider.get()));
    if (reply.status == machine::ServiceStatus::failed)
        writeSystemLog("cmio", "the platform service refused the camera extension's devices: " + reply.error);
}

} // namespace

namespace ostrel::platform {
std::shared_ptr<CMIOExtensionProvider> servedProvider() {
    auto& s = extensionService();
    std::lock_guard lock(s.mutex);
    return s.provider;
}

void providerDevicesChanged(const CMIOExtensionProvider& provider) {
    {
        auto& s = extensionService();
        std::lock_guard lock(s.mutex);
        if (s.provider.get() != &provider)
            return;
    }
    publishToMachine();
}
} // namespace ostrel::platform

void CMIOExtensionProvider::startServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider) {
    if (!provider)
        return;
    {
        auto& s = extensionService();
        std::lock_guard lock(s.mutex);
        s.provider = provider;
    }
    reportPublication(*provider);
    if (worldKind() != WorldKind::inProcess) {
        serveMachineClients();
        // A service started again after the one before was killed knows
        // nothing of this provider's devices until they are published to it.
        static std::once_flag republishing;
        std::call_once(republishing, [] { machine::onMachineConnectionReopened(publishToMachine); });
    }
    publishToMachine();
}

void ostrel::platform::testing::stopService(const std::shared_ptr<CMIOExtensionProvider>& provider) {
    std::shared_ptr<CMIOExtensionProvider> ended;
    {
        auto& s = extensionService();
        std::lock_guard lock(s.mutex);
        if (s.provider != provider)
            return;
        ended.swap(s.provider);
    }
    publishToMachine();
}

namespace ostrel::platform::testing {
std::shared_ptr<CMIOExtensionProvider> publishedProvider() {
    return servedProvider();
}
} // namespace ostrel::platform::testing
