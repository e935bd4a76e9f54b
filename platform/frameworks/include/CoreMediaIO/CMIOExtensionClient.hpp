// Linux twin of an Objective-C API (see CMIOExtension.hpp).
// A client process of a camera extension, as the framework describes it to
// the extension's sources. Immutable; safe to read from any thread.
#pragma once

#include <Foundation/NSUUID.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::platform {
class ExtensionConnection;
}

class CMIOExtensionClient {
public:
    // Made by the framework for each connection.
    CMIOExtensionClient(NSUUID clientID, std::optional<std::string> signingID, std::int32_t pid)
        : clientID_(clientID), signingID_(std::move(signingID)), pid_(pid) {}

    // Identifies the connection; two client objects with the same clientID
    // are the same client.
    const NSUUID& clientID() const { return clientID_; }
    // The code-signing identifier of the client process, when it is signed.
    const std::optional<std::string>& signingID() const { return signingID_; }
    std::int32_t pid() const { return pid_; }

private:
    friend class ostrel::platform::ExtensionConnection;
    NSUUID clientID_;
    std::optional<std::string> signingID_;
    std::int32_t pid_;
    // The framework's side of the connection, for consuming what the client queued.
    std::weak_ptr<ostrel::platform::ExtensionConnection> connection_;
};
