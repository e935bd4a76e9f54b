// What the machine's device registries share: each keeps the devices of a
// publishing connection, keyed by a name the publisher chooses (a camera's
// device ID, an audio device's UID) that no two devices of the machine may
// share, and replaces them as a whole on each publication.
//
// Threads: the service's loop thread, as the registries.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::platform::service {

// A text member of a published map; "" when absent and not required.
// Throws std::invalid_argument naming `noun` ("device", "audio device").
inline std::string publishedText(const nlohmann::json& object, const char* key, bool required,
                                 const std::string& noun) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        if (required)
            throw std::invalid_argument("a published " + noun + " needs \"" + key + "\"");
        return {};
    }
    if (!found->is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" must be text");
    return found->get<std::string>();
}

// Throws std::invalid_argument when `parsed` names one key twice, or a key
// that a connection other than `connection` publishes. `publishers` maps a
// connection to something with `pid` and `devices`.
template <typename Publishers, typename Device, typename Key>
void refuseTakenKeys(const Publishers& publishers, std::uint64_t connection,
                     const std::vector<Device>& parsed, Key key, const std::string& noun,
                     const std::string& keyName) {
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (key(parsed[j]) == key(parsed[i]))
                throw std::invalid_argument("two " + noun + "s with the " + keyName + " " + key(parsed[i]));
        for (const auto& [other, publisher] : publishers)
            if (other != connection)
                for (const auto& device : publisher.devices)
                    if (key(device) == key(parsed[i]))
                        throw std::invalid_argument("the " + noun + " " + key(parsed[i]) +
                                                    " is published by pid " + std::to_string(publisher.pid));
    }
}

// The devices of `before` (may be null) that `now` no longer has.
template <typename Device, typename Key>
std::vector<const Device*> withdrawnDevices(const std::vector<Device>* before, const std::vector<Device>& now,
                                            Key key) {
    std::vector<const Device*> removed;
    if (before == nullptr)
        return removed;
    for (const auto& old : *before) {
        bool kept = false;
        for (const auto& device : now)
            kept = kept || key(device) == key(old);
        if (!kept)
            removed.push_back(&old);
    }
    return removed;
}

} // namespace ostrel::platform::service
