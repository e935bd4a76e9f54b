#include "OstrelCameraSources.hpp"

#include "CameraConstants.hpp"

#include <array>
#include <utility>

namespace ostrel::camera {
namespace {

const std::array<std::pair<CameraProperty, const CMIOExtensionProperty*>, 7> propertyKeys = {{
    {CameraProperty::providerManufacturer, &CMIOExtensionPropertyProviderManufacturer},
    {CameraProperty::deviceTransportType, &CMIOExtensionPropertyDeviceTransportType},
    {CameraProperty::deviceModel, &CMIOExtensionPropertyDeviceModel},
    {CameraProperty::streamActiveFormatIndex, &CMIOExtensionPropertyStreamActiveFormatIndex},
    {CameraProperty::streamFrameDuration, &CMIOExtensionPropertyStreamFrameDuration},
    {CameraProperty::streamSinkBufferQueueSize, &CMIOExtensionPropertyStreamSinkBufferQueueSize},
    {CameraProperty::streamSinkBuffersRequiredForStartup,
     &CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup},
}};

CMIOExtensionPropertySet frameworkKeys(const CameraPropertySet& properties) {
    CMIOExtensionPropertySet keys;
    for (const auto& [property, key] : propertyKeys)
        if (properties.contains(property))
            keys.insert(*key);
    return keys;
}

// Keys the camera does not know are left out: it answers none of them.
CameraPropertySet cameraProperties(const CMIOExtensionPropertySet& keys) {
    CameraPropertySet properties;
    for (const auto& [property, key] : propertyKeys)
        if (keys.contains(*key))
            properties.insert(property);
    return properties;
}

std::shared_ptr<CameraClient> cameraClient(const std::shared_ptr<CMIOExtensionClient>& client) {
    if (!client)
        return nullptr;
    return std::make_shared<FrameworkClient>(client);
}

std::string describe(const std::shared_ptr<NSError>& error) {
    return error ? error->localizedDescription() : std::string();
}

} // namespace

// ---- Stream source ----------------------------------------------------------

std::shared_ptr<OstrelCameraStreamSource>
OstrelCameraStreamSource::create(std::shared_ptr<OstrelStream> stream) {
    auto source = std::make_shared<OstrelCameraStreamSource>(ConstructionKey{}, std::move(stream));
    const OstrelStream& core = *source->ostrelStream_;
    source->stream_ = std::make_shared<CMIOExtensionStream>(
        core.localizedName(), NSUUID(core.streamID()),
        core.sink() ? CMIOExtensionStreamDirectionSink : CMIOExtensionStreamDirectionSource,
        CMIOExtensionStreamClockTypeHostTime, source->weak_from_this());
    return source;
}

OstrelCameraStreamSource::OstrelCameraStreamSource(ConstructionKey, std::shared_ptr<OstrelStream> stream)
    : ostrelStream_(std::move(stream)), formats_{std::make_shared<CMIOExtensionStreamFormat>(
                                            ostrelStream_->formatDescription(), frameDuration, frameDuration,
                                            std::nullopt)} {}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> OstrelCameraStreamSource::formats() {
    return formats_;
}

CMIOExtensionPropertySet OstrelCameraStreamSource::availableProperties() {
    return frameworkKeys(ostrelStream_->availableProperties());
}

std::shared_ptr<CMIOExtensionStreamProperties>
OstrelCameraStreamSource::streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                        std::shared_ptr<NSError>*) {
    const StreamPropertyValues values = ostrelStream_->streamProperties(cameraProperties(properties));
    auto answer = std::make_shared<CMIOExtensionStreamProperties>(CMIOExtensionPropertyDictionary{});
    answer->setActiveFormatIndex(values.activeFormatIndex);
    answer->setFrameDuration(values.frameDuration.value_or(kCMTimeInvalid));
    answer->setSinkBufferQueueSize(values.sinkBufferQueueSize);
    answer->setSinkBuffersRequiredForStartup(values.sinkBuffersRequiredForStartup);
    return answer;
}

bool OstrelCameraStreamSource::setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>&,
                                                   std::shared_ptr<NSError>*) {
    return ostrelStream_->setStreamProperties();
}

bool OstrelCameraStreamSource::authorizedToStartStreamForClient(
    const std::shared_ptr<CMIOExtensionClient>& client) {
    return ostrelStream_->authorizedToStartStreamForClient(cameraClient(client));
}

bool OstrelCameraStreamSource::startStreamAndReturnError(std::shared_ptr<NSError>*) {
    return ostrelStream_->startStream();
}

bool OstrelCameraStreamSource::stopStreamAndReturnError(std::shared_ptr<NSError>*) {
    return ostrelStream_->stopStream();
}

void OstrelCameraStreamSource::consumeSampleBufferFromClient(const std::shared_ptr<CameraClient>& client,
                                                             ConsumeCompletion completion) {
    // Every client the core holds came from cameraClient() above.
    const auto& frameworkClient = static_cast<const FrameworkClient&>(*client).client();
    stream_->consumeSampleBufferFromClient(
        frameworkClient,
        [completion = std::move(completion)](CMSampleBufferRef sampleBuffer, std::uint64_t sequenceNumber,
                                             CMIOExtensionStreamDiscontinuityFlags, bool moreWaiting,
                                             const std::shared_ptr<NSError>&) {
            completion(sampleBuffer, sequenceNumber, moreWaiting);
        });
}

void OstrelCameraStreamSource::notifyScheduledOutputChanged(std::uint64_t sequenceNumber,
                                                            std::uint64_t hostTimeInNanoseconds) {
    stream_->notifyScheduledOutputChanged(
        std::make_shared<CMIOExtensionScheduledOutput>(sequenceNumber, hostTimeInNanoseconds));
}

void OstrelCameraStreamSource::sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                                                std::uint64_t hostTimeInNanoseconds) {
    stream_->sendSampleBuffer(sampleBuffer, CMIOExtensionStreamDiscontinuityFlagNone, hostTimeInNanoseconds);
}

// ---- Device source ----------------------------------------------------------

std::shared_ptr<OstrelCameraDeviceSource> OstrelCameraDeviceSource::create() {
    auto source = std::make_shared<OstrelCameraDeviceSource>(ConstructionKey{});
    source->ostrelCamera_ = OstrelCamera::create(*source);
    return source;
}

CMIOExtensionPropertySet OstrelCameraDeviceSource::availableProperties() {
    return frameworkKeys(ostrelCamera_->availableProperties());
}

std::shared_ptr<CMIOExtensionDeviceProperties>
OstrelCameraDeviceSource::devicePropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                        std::shared_ptr<NSError>*) {
    const DevicePropertyValues values = ostrelCamera_->deviceProperties(cameraProperties(properties));
    auto answer = std::make_shared<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyDictionary{});
    answer->setTransportType(values.transportType);
    answer->setModel(values.model);
    return answer;
}

bool OstrelCameraDeviceSource::setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>&,
                                                   std::shared_ptr<NSError>*) {
    return ostrelCamera_->setDeviceProperties();
}

void OstrelCameraDeviceSource::makeDevice(const std::string& localizedName, const std::string& deviceID) {
    device_ = std::make_shared<CMIOExtensionDevice>(localizedName, NSUUID(deviceID), std::nullopt,
                                                    weak_from_this());
}

std::shared_ptr<CameraStreamPort>
OstrelCameraDeviceSource::makeStream(const std::shared_ptr<OstrelStream>& source) {
    streams_.push_back(OstrelCameraStreamSource::create(source));
    return streams_.back();
}

std::optional<std::string> OstrelCameraDeviceSource::addStream(CameraStreamPort& stream) {
    std::shared_ptr<NSError> error;
    if (device_->addStream(static_cast<OstrelCameraStreamSource&>(stream).stream(), &error))
        return std::nullopt;
    return describe(error);
}

// ---- Provider source --------------------------------------------------------

std::shared_ptr<OstrelCameraProviderSource> OstrelCameraProviderSource::create() {
    auto source = std::make_shared<OstrelCameraProviderSource>(ConstructionKey{});
    source->camera_ = OstrelCameraDeviceSource::create();
    source->ostrelProvider_ = std::make_unique<OstrelProvider>(source->camera_->ostrelCamera(), *source);
    return source;
}

CMIOExtensionPropertySet OstrelCameraProviderSource::availableProperties() {
    return frameworkKeys(ostrelProvider_->availableProperties());
}

std::shared_ptr<CMIOExtensionProviderProperties>
OstrelCameraProviderSource::providerPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                            std::shared_ptr<NSError>*) {
    const ProviderPropertyValues values = ostrelProvider_->providerProperties(cameraProperties(properties));
    auto answer = std::make_shared<CMIOExtensionProviderProperties>(CMIOExtensionPropertyDictionary{});
    answer->setManufacturer(values.manufacturer);
    return answer;
}

bool OstrelCameraProviderSource::setProviderProperties(
    const std::shared_ptr<CMIOExtensionProviderProperties>&, std::shared_ptr<NSError>*) {
    return ostrelProvider_->setProviderProperties();
}

bool OstrelCameraProviderSource::connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                                               std::shared_ptr<NSError>*) {
    return !client || ostrelProvider_->connectClient(FrameworkClient(client));
}

void OstrelCameraProviderSource::disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) {
    ostrelProvider_->disconnectClient(cameraClient(client));
}

void OstrelCameraProviderSource::makeProvider() {
    provider_ = std::make_shared<CMIOExtensionProvider>(weak_from_this(), nullptr);
}

std::optional<std::string> OstrelCameraProviderSource::addDevice() {
    std::shared_ptr<NSError> error;
    if (provider_->addDevice(camera_->device(), &error))
        return std::nullopt;
    return describe(error);
}

} // namespace ostrel::camera
