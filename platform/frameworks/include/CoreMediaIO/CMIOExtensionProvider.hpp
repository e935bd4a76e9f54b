// Linux twin of an Objective-C API (see CMIOExtension.hpp).
// Providers of the camera-extension framework: the provider source protocol
// that an extension implements, and the framework's provider object with
// which the extension publishes its devices and starts its service.
//
// Threads: without a client queue the framework calls the sources (provider,
// device, stream) on threads of its own choosing; with one, on that queue.
// The provider object's methods may be called from any thread.
#pragma once

#include <CoreMediaIO/CMIOExtensionClient.hpp>
#include <CoreMediaIO/CMIOExtensionDevice.hpp>
#include <CoreMediaIO/CMIOExtensionProperties.hpp>
#include <Foundation/NSError.hpp>
#include <dispatch/dispatch.h>

#include <memory>
#include <mutex>
#include <vector>

class CMIOExtensionProviderSource {
public:
    virtual ~CMIOExtensionProviderSource() = default;
    virtual CMIOExtensionPropertySet availableProperties() = 0;
    // Null with *error set on failure.
    virtual std::shared_ptr<CMIOExtensionProviderProperties>
    providerPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                    std::shared_ptr<NSError>* error) = 0;
    virtual bool
    setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>& providerProperties,
                          std::shared_ptr<NSError>* error) = 0;
    virtual bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                               std::shared_ptr<NSError>* error) = 0;
    virtual void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) = 0;
};

class CMIOExtensionProvider {
public:
    // Holds its source weakly: the source owns the provider. With a client
    // queue (retained), the framework calls the sources on it; without one
    // (null), on threads of its own choosing.
    CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source, dispatch_queue_t clientQueue);
    ~CMIOExtensionProvider();
    CMIOExtensionProvider(const CMIOExtensionProvider&) = delete;
    CMIOExtensionProvider& operator=(const CMIOExtensionProvider&) = delete;

    // Publishes the provider and its devices to the system and returns; the
    // caller then runs the run loop. The service keeps the provider alive.
    static void startServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider);

    std::shared_ptr<CMIOExtensionProviderSource> source() const { return source_.lock(); }
    dispatch_queue_t clientQueue() const { return clientQueue_; }

    // Refused for a device already added or another with the same deviceID.
    bool addDevice(const std::shared_ptr<CMIOExtensionDevice>& device, std::shared_ptr<NSError>* error);
    // Refused for a device that is not the provider's.
    bool removeDevice(const std::shared_ptr<CMIOExtensionDevice>& device, std::shared_ptr<NSError>* error);
    // In the order they were added.
    std::vector<std::shared_ptr<CMIOExtensionDevice>> devices() const;

private:
    std::weak_ptr<CMIOExtensionProviderSource> source_;
    dispatch_queue_t clientQueue_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CMIOExtensionDevice>> devices_;
};
