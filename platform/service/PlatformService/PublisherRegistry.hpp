// What the machine's device registries share: each keeps the devices of a
// publishing connection, keyed by a name the publisher chooses (a camera's
// device ID, an audio device's UID) that no two devices of the machine may
// share, replaces them as a whole on each publication, and drops them when
// the connection ends; each change is logged and announced.
//
// Threads: the service's loop thread, as the registries.
#pragma once

#include "PlatformService.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::platform::service {

// `Device` has a `name` and the key member the registry is given.
template <class Device> class PublisherRegistry {
public:
    struct Publisher {
        int pid = 0;
        std::vector<Device> devices;
    };
    struct Words {
        std::string subsystem; // of the log: "cmio", "audio"
        std::string noun;      // "device", "audio device"
        std::string keyName;   // "ID", "UID"
        std::string publisher; // who publishes: "extension", "audio server"
    };
    // The event that tells subscribers which devices (by key) came or went.
    using Announcement = std::function<Message(bool published, int pid, std::vector<std::string> keys)>;
    // Numbers a parsed device; `before` is the same device as its publisher
    // published it last, or null.
    using Numbering = std::function<void(Device& device, const Device* before)>;

    PublisherRegistry(PlatformService& service, std::string Device::*key, Words words, std::string topic,
                      Announcement announcement, std::uint32_t firstObjectID)
        : service_(service), key_(key), words_(std::move(words)), topic_(std::move(topic)),
          announcement_(std::move(announcement)), nextObjectID_(firstObjectID) {}

    // A text member of a published device or stream (protocol::field::recordText).
    std::string text(const nlohmann::json& object, const char* key, bool required) const {
        return protocol::field::recordText(object, key, required, words_.noun);
    }

    // Replaces the devices of the peer's connection. Throws
    // std::invalid_argument when `parsed` names one key twice, or a key that
    // another connection publishes.
    void publish(const Peer& peer, std::vector<Device> parsed, const Numbering& numbering) {
        refuseTakenKeys(peer.connection, parsed);
        auto previous = publishers_.find(peer.connection);
        const Publisher* before = previous == publishers_.end() ? nullptr : &previous->second;
        for (auto& device : parsed)
            numbering(device, before != nullptr ? find(before->devices, device.*key_) : nullptr);
        // Announced while the old record still holds what they point to.
        if (before != nullptr)
            for (const auto& old : before->devices)
                if (find(parsed, old.*key_) == nullptr)
                    announce(false, peer.pid, {&old},
                             "device removed: " + named(old) + " of pid " + std::to_string(peer.pid) +
                                 ", withdrawn by its " + words_.publisher);
        Publisher& publisher = publishers_[peer.connection];
        publisher.pid = peer.pid;
        publisher.devices = std::move(parsed);
        if (publisher.devices.empty()) {
            publishers_.erase(peer.connection);
            return;
        }
        std::vector<const Device*> published;
        std::string names;
        for (const auto& device : publisher.devices) {
            published.push_back(&device);
            names += (names.empty() ? "" : ", ") + named(device);
        }
        announce(true, peer.pid, published,
                 words_.publisher + " published " + names + " from pid " + std::to_string(peer.pid));
    }

    void connectionEnded(std::uint64_t connection) {
        auto publisher = publishers_.find(connection);
        if (publisher == publishers_.end())
            return;
        const Publisher ended = std::move(publisher->second);
        publishers_.erase(publisher);
        for (const auto& device : ended.devices)
            announce(false, ended.pid, {&device},
                     "device removed: " + named(device) + " of pid " + std::to_string(ended.pid) +
                         ", whose connection ended");
    }

    const std::map<std::uint64_t, Publisher>& publishers() const { return publishers_; }
    // Never reused, neither in this run of the service nor across its runs
    // on the root, so a stale ID in a client never names a newer device.
    std::uint32_t newObjectID() { return service_.objectIDOffset() + nextObjectID_++; }

private:
    const Device* find(const std::vector<Device>& devices, const std::string& key) const {
        for (const auto& device : devices)
            if (device.*key_ == key)
                return &device;
        return nullptr;
    }

    void refuseTakenKeys(std::uint64_t connection, const std::vector<Device>& parsed) const {
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            const std::string& key = parsed[i].*key_;
            for (std::size_t j = 0; j < i; ++j)
                if (parsed[j].*key_ == key)
                    throw std::invalid_argument("two " + words_.noun + "s with the " + words_.keyName + " " +
                                                key);
            for (const auto& [other, publisher] : publishers_)
                if (other != connection && find(publisher.devices, key) != nullptr)
                    throw std::invalid_argument("the " + words_.noun + " " + key + " is published by pid " +
                                                std::to_string(publisher.pid));
        }
    }

    std::string named(const Device& device) const { return "\"" + device.name + "\" (" + device.*key_ + ")"; }

    void announce(bool published, int pid, const std::vector<const Device*>& devices,
                  const std::string& logText) {
        service_.log().write(words_.subsystem, logText);
        std::vector<std::string> keys;
        for (const Device* device : devices)
            keys.push_back(device->*key_);
        service_.publish(topic_, announcement_(published, pid, std::move(keys)));
    }

    PlatformService& service_;
    std::string Device::*key_;
    Words words_;
    std::string topic_;
    Announcement announcement_;
    std::map<std::uint64_t, Publisher> publishers_;
    std::uint32_t nextObjectID_;
};

} // namespace ostrel::platform::service
