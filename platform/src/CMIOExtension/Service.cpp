// The extension service: the provider published to the system, and the
// publication report that a process started with the
// OSTREL_PLATFORM_PUBLICATION_FD setting writes to that file descriptor.
#include "Internal.hpp"

#include <OstrelPlatform/World.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace ostrel::platform;
using nlohmann::json;

namespace {

// The provider that is currently published, or null. The mutex guards only this pointer, not the
// provider's own state.
struct Service {
    std::mutex mutex;
    std::shared_ptr<CMIOExtensionProvider> provider;
};

// Created on first use and never destroyed. The reset handler is registered in the same
// initializer, so it exists exactly once and clears the provider whenever the simulated world is
// replaced.
Service& service() {
    static Service* instance = [] {
        auto* created = new Service;
        onWorldReset([created] {
            std::shared_ptr<CMIOExtensionProvider> ended;
            {
                std::lock_guard lock(created->mutex);
                // Swapped out under the lock but released after it, because dropping the last
                // reference runs the provider's destructor, which could call back into the
                // service.
                ended.swap(created->provider);
            }
        });
        return created;
    }();
    return *instance;
}

// Turns text, integer and time properties into JSON. A value of another type is left out, and a
// null store, such as a query without an answer, gives an empty object.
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

// A time stays an exact fraction: 1/30 of a second becomes [1, 30] rather than a rounded decimal.
json timeJSON(CMTime time) {
    return json::array({time.value, time.timescale});
}

// What the system learns from a provider when its service starts: the
// provider's, devices' and streams' identities and their answers to a query
// of every property they offer.
json describe(const CMIOExtensionProvider& provider) {
    json description;
    std::shared_ptr<NSError> error;
    // Without a source there is nobody to ask, and the "properties" key is absent; a source that
    // answers null gives an empty object instead. Devices and streams below follow the same rule.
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
            // Formats also come from the source, so a stream without one has neither "properties"
            // nor "formats".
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

// Writes the description as one line of JSON to the inherited descriptor, then closes it. Does
// nothing when the setting is absent or empty.
void reportPublication(const CMIOExtensionProvider& provider) {
    const char* setting = std::getenv("OSTREL_PLATFORM_PUBLICATION_FD");
    if (setting == nullptr || *setting == '\0')
        return;
    char* end = nullptr;
    const long descriptor = std::strtol(setting, &end, 10);
    // The whole setting must be a number that is not negative: "7" is used, while "7x" and "-1"
    // are ignored.
    if (*end != '\0' || descriptor < 0)
        return;
    const std::string line = describe(provider).dump() + "\n";
    std::size_t written = 0;
    // A pipe may take only part of the data. If 400 of 1000 bytes were written, the next round
    // sends the remaining 600 from offset 400.
    while (written < line.size()) {
        const ssize_t result =
            ::write(static_cast<int>(descriptor), line.data() + written, line.size() - written);
        if (result <= 0)
            break;
        written += static_cast<std::size_t>(result);
    }
    // One report per process: closing tells the reader it is complete.
    ::close(static_cast<int>(descriptor));
    // Without the setting, a later start in this process returns early instead of writing to a
    // closed, possibly reused descriptor number.
    unsetenv("OSTREL_PLATFORM_PUBLICATION_FD");
}

} // namespace

// Replaces any provider published before; a null argument leaves the current one in place.
void CMIOExtensionProvider::startServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider) {
    if (!provider)
        return;
    {
        auto& s = service();
        std::lock_guard lock(s.mutex);
        s.provider = provider;
    }
    // Runs without the service lock, since describing the provider calls into its sources, and
    // these may use the service themselves.
    reportPublication(*provider);
}

void CMIOExtensionProvider::stopServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider) {
    // Declared before the lock so that it is destroyed after the unlock, which keeps the
    // provider's destructor outside the mutex.
    std::shared_ptr<CMIOExtensionProvider> ended;
    auto& s = service();
    std::lock_guard lock(s.mutex);
    // Stopping a provider that has since been replaced leaves the newer one published.
    if (s.provider == provider)
        ended.swap(s.provider);
}

namespace ostrel::platform::testing {
// The returned pointer shares ownership, so the provider stays alive for the caller even if it is
// stopped meanwhile.
std::shared_ptr<CMIOExtensionProvider> publishedProvider() {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    return s.provider;
}
} // namespace ostrel::platform::testing
