// The camera's skin over the stand-in's C++ twin of the camera-extension
// framework: the provider, device and stream sources that the framework
// calls, each forwarding to the camera's core (OstrelProvider, OstrelCamera,
// OstrelStream) and making the framework objects the core asks for. The
// twin of `macos/OstrelCameraSources.mm`; no logic beyond forwarding, nil
// checks and type conversion.
//
// Ownership, as the framework holds every source weakly: the provider
// source owns the device source, which owns its stream sources and the
// camera; the process's `source` variable owns the provider source.
//
// Threads: as the core's; the framework calls the sources on threads of its
// own choosing.
#pragma once

#include "OstrelProvider.hpp"

#include <CoreMediaIO/CMIOExtension.hpp>

#include <memory>
#include <vector>

namespace ostrel::camera {

// A framework client as the core sees it.
class FrameworkClient final : public CameraClient {
public:
    explicit FrameworkClient(std::shared_ptr<CMIOExtensionClient> client) : client_(std::move(client)) {}
    ClientID clientID() const override { return client_->clientID().bytes(); }
    std::optional<std::string> signingID() const override { return client_->signingID(); }
    std::int32_t pid() const override { return client_->pid(); }
    const std::shared_ptr<CMIOExtensionClient>& client() const { return client_; }

private:
    const std::shared_ptr<CMIOExtensionClient> client_;
};

class OstrelCameraStreamSource final : public CMIOExtensionStreamSource,
                                       public CameraStreamPort,
                                       public std::enable_shared_from_this<OstrelCameraStreamSource> {
public:
    static std::shared_ptr<OstrelCameraStreamSource> create(std::shared_ptr<OstrelStream> stream);

    const std::shared_ptr<CMIOExtensionStream>& stream() const { return stream_; }
    const std::shared_ptr<OstrelStream>& ostrelStream() const { return ostrelStream_; }
    bool sink() const { return ostrelStream_->sink(); }

    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override;
    CMIOExtensionPropertySet availableProperties() override;
    std::shared_ptr<CMIOExtensionStreamProperties>
    streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                  std::shared_ptr<NSError>* error) override;
    bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>& streamProperties,
                             std::shared_ptr<NSError>* error) override;
    bool authorizedToStartStreamForClient(const std::shared_ptr<CMIOExtensionClient>& client) override;
    bool startStreamAndReturnError(std::shared_ptr<NSError>* error) override;
    bool stopStreamAndReturnError(std::shared_ptr<NSError>* error) override;

    void consumeSampleBufferFromClient(const std::shared_ptr<CameraClient>& client,
                                       ConsumeCompletion completion) override;
    void notifyScheduledOutputChanged(std::uint64_t sequenceNumber,
                                      std::uint64_t hostTimeInNanoseconds) override;
    void sendSampleBuffer(CMSampleBufferRef sampleBuffer, std::uint64_t hostTimeInNanoseconds) override;

private:
    struct ConstructionKey {};

public:
    OstrelCameraStreamSource(ConstructionKey, std::shared_ptr<OstrelStream> stream);

private:
    const std::shared_ptr<OstrelStream> ostrelStream_;
    std::shared_ptr<CMIOExtensionStream> stream_;
    const std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats_;
};

class OstrelCameraDeviceSource final : public CMIOExtensionDeviceSource,
                                       public CameraDevicePort,
                                       public std::enable_shared_from_this<OstrelCameraDeviceSource> {
public:
    // The camera with its device and registered streams; a fatal error
    // ends the process when they cannot be made.
    static std::shared_ptr<OstrelCameraDeviceSource> create();
    OstrelCameraDeviceSource(const OstrelCameraDeviceSource&) = delete;
    OstrelCameraDeviceSource& operator=(const OstrelCameraDeviceSource&) = delete;

    const std::shared_ptr<CMIOExtensionDevice>& device() const { return device_; }
    const std::shared_ptr<OstrelCamera>& ostrelCamera() const { return ostrelCamera_; }
    // The source stream's source, which applications read, and the sink's.
    const std::shared_ptr<OstrelCameraStreamSource>& output() const { return streams_.at(0); }
    const std::shared_ptr<OstrelCameraStreamSource>& input() const { return streams_.at(1); }

    CMIOExtensionPropertySet availableProperties() override;
    std::shared_ptr<CMIOExtensionDeviceProperties>
    devicePropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                  std::shared_ptr<NSError>* error) override;
    bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>& deviceProperties,
                             std::shared_ptr<NSError>* error) override;

    void makeDevice(const std::string& localizedName, const std::string& deviceID) override;
    std::shared_ptr<CameraStreamPort> makeStream(const std::shared_ptr<OstrelStream>& source) override;
    std::optional<std::string> addStream(CameraStreamPort& stream) override;

private:
    struct ConstructionKey {};

public:
    explicit OstrelCameraDeviceSource(ConstructionKey) {}

private:
    std::shared_ptr<CMIOExtensionDevice> device_;
    // In the order the camera made them: the source stream's, then the sink's.
    std::vector<std::shared_ptr<OstrelCameraStreamSource>> streams_;
    std::shared_ptr<OstrelCamera> ostrelCamera_;
};

class OstrelCameraProviderSource final : public CMIOExtensionProviderSource,
                                         public CameraProviderPort,
                                         public std::enable_shared_from_this<OstrelCameraProviderSource> {
public:
    // The camera first, then the provider object with the device
    // registered; a fatal error ends the process when that fails.
    static std::shared_ptr<OstrelCameraProviderSource> create();
    OstrelCameraProviderSource(const OstrelCameraProviderSource&) = delete;
    OstrelCameraProviderSource& operator=(const OstrelCameraProviderSource&) = delete;

    const std::shared_ptr<CMIOExtensionProvider>& provider() const { return provider_; }
    const std::shared_ptr<OstrelCameraDeviceSource>& camera() const { return camera_; }
    OstrelProvider& ostrelProvider() const { return *ostrelProvider_; }

    CMIOExtensionPropertySet availableProperties() override;
    std::shared_ptr<CMIOExtensionProviderProperties>
    providerPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                    std::shared_ptr<NSError>* error) override;
    bool setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>& providerProperties,
                               std::shared_ptr<NSError>* error) override;
    bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                       std::shared_ptr<NSError>* error) override;
    void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) override;

    void makeProvider() override;
    std::optional<std::string> addDevice() override;

private:
    struct ConstructionKey {};

public:
    explicit OstrelCameraProviderSource(ConstructionKey) {}

private:
    std::shared_ptr<CMIOExtensionProvider> provider_;
    std::shared_ptr<OstrelCameraDeviceSource> camera_;
    std::unique_ptr<OstrelProvider> ostrelProvider_;
};

} // namespace ostrel::camera
