#import "OstrelCameraSources.h"

#include "CameraConstants.hpp"
#include "OstrelProvider.hpp"

#include <memory>
#include <optional>
#include <string>

using ostrel::camera::CameraClient;
using ostrel::camera::CameraProperty;
using ostrel::camera::CameraPropertySet;
using ostrel::camera::CameraStreamPort;
using ostrel::camera::ClientID;
using ostrel::camera::ConsumeCompletion;
using ostrel::camera::OstrelCamera;
using ostrel::camera::OstrelProvider;
using ostrel::camera::OstrelStream;

NS_ASSUME_NONNULL_BEGIN

namespace {

const CameraProperty allProperties[] = {
    CameraProperty::providerManufacturer,
    CameraProperty::deviceTransportType,
    CameraProperty::deviceModel,
    CameraProperty::streamActiveFormatIndex,
    CameraProperty::streamFrameDuration,
    CameraProperty::streamSinkBufferQueueSize,
    CameraProperty::streamSinkBuffersRequiredForStartup,
};

CMIOExtensionProperty frameworkKey(CameraProperty property) {
    switch (property) {
    case CameraProperty::providerManufacturer:
        return CMIOExtensionPropertyProviderManufacturer;
    case CameraProperty::deviceTransportType:
        return CMIOExtensionPropertyDeviceTransportType;
    case CameraProperty::deviceModel:
        return CMIOExtensionPropertyDeviceModel;
    case CameraProperty::streamActiveFormatIndex:
        return CMIOExtensionPropertyStreamActiveFormatIndex;
    case CameraProperty::streamFrameDuration:
        return CMIOExtensionPropertyStreamFrameDuration;
    case CameraProperty::streamSinkBufferQueueSize:
        return CMIOExtensionPropertyStreamSinkBufferQueueSize;
    case CameraProperty::streamSinkBuffersRequiredForStartup:
        return CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup;
    }
}

NSSet<CMIOExtensionProperty>* frameworkKeys(const CameraPropertySet& properties) {
    NSMutableSet<CMIOExtensionProperty>* keys = [NSMutableSet set];
    for (const CameraProperty property : properties)
        [keys addObject:frameworkKey(property)];
    return keys;
}

// Keys the camera does not know are left out: it answers none of them.
CameraPropertySet cameraProperties(NSSet<CMIOExtensionProperty>* keys) {
    CameraPropertySet properties;
    for (const CameraProperty property : allProperties)
        if ([keys containsObject:frameworkKey(property)])
            properties.insert(property);
    return properties;
}

NSString* text(const std::string& value) {
    return [NSString stringWithUTF8String:value.c_str()] ?: @"";
}

std::string utf8(NSString* _Nullable value) {
    const char* bytes = value.UTF8String;
    return bytes != nullptr ? bytes : "";
}

NSNumber* _Nullable number(const std::optional<std::int64_t>& value) {
    return value ? [NSNumber numberWithLongLong:*value] : nil;
}

NSDictionary* _Nullable timeDictionary(const std::optional<CMTime>& value) {
    return value ? (NSDictionary*)CFBridgingRelease(CMTimeCopyAsDictionary(*value, kCFAllocatorDefault))
                 : nil;
}

// A framework client as the core sees it.
class FrameworkClient final : public CameraClient {
public:
    explicit FrameworkClient(CMIOExtensionClient* client) : client_(client) {}
    ClientID clientID() const override {
        ClientID bytes{};
        [client_.clientID getUUIDBytes:bytes.data()];
        return bytes;
    }
    std::optional<std::string> signingID() const override {
        if (NSString* signingID = client_.signingID)
            return utf8(signingID);
        return std::nullopt;
    }
    std::int32_t pid() const override { return client_.pid; }
    CMIOExtensionClient* client() const { return client_; }

private:
    CMIOExtensionClient* const client_;
};

std::shared_ptr<CameraClient> cameraClient(CMIOExtensionClient* _Nullable client) {
    if (client == nil)
        return nullptr;
    return std::make_shared<FrameworkClient>(client);
}

// The pipeline's way to one framework stream. It holds the stream itself:
// the camera's queued work may outlive the stream source.
class StreamPort final : public CameraStreamPort {
public:
    explicit StreamPort(CMIOExtensionStream* stream) : stream_(stream) {}
    CMIOExtensionStream* stream() const { return stream_; }

    void consumeSampleBufferFromClient(const std::shared_ptr<CameraClient>& client,
                                       ConsumeCompletion completion) override {
        // Every client the core holds came from cameraClient() above.
        CMIOExtensionClient* frameworkClient = static_cast<const FrameworkClient&>(*client).client();
        [stream_
            consumeSampleBufferFromClient:frameworkClient
                        completionHandler:^(CMSampleBufferRef _Nullable sampleBuffer, uint64_t sequenceNumber,
                                            CMIOExtensionStreamDiscontinuityFlags, BOOL hasMoreSampleBuffers,
                                            NSError* _Nullable) {
                          completion(sampleBuffer, sequenceNumber, hasMoreSampleBuffers);
                        }];
    }
    void notifyScheduledOutputChanged(std::uint64_t sequenceNumber,
                                      std::uint64_t hostTimeInNanoseconds) override {
        [stream_ notifyScheduledOutputChanged:[[CMIOExtensionScheduledOutput alloc]
                                                  initWithSequenceNumber:sequenceNumber
                                                   hostTimeInNanoseconds:hostTimeInNanoseconds]];
    }
    void sendSampleBuffer(CMSampleBufferRef sampleBuffer, std::uint64_t hostTimeInNanoseconds) override {
        [stream_ sendSampleBuffer:sampleBuffer
                    discontinuity:CMIOExtensionStreamDiscontinuityFlagNone
            hostTimeInNanoseconds:hostTimeInNanoseconds];
    }

private:
    CMIOExtensionStream* const stream_;
};

} // namespace

// ---- Stream source ----------------------------------------------------------------

@interface OstrelCameraStreamSource ()
- (instancetype)initWithStream:(std::shared_ptr<OstrelStream>)stream NS_DESIGNATED_INITIALIZER;
@property(nonatomic, readonly) std::shared_ptr<StreamPort> port;
@end

@implementation OstrelCameraStreamSource {
    std::shared_ptr<OstrelStream> _ostrelStream;
    NSArray<CMIOExtensionStreamFormat*>* _formats;
    std::shared_ptr<StreamPort> _port;
}

- (instancetype)initWithStream:(std::shared_ptr<OstrelStream>)stream {
    self = [super init];
    if (self == nil)
        return nil;
    _ostrelStream = std::move(stream);
    _formats =
        @[ [[CMIOExtensionStreamFormat alloc] initWithFormatDescription:_ostrelStream->formatDescription()
                                                       maxFrameDuration:ostrel::camera::frameDuration
                                                       minFrameDuration:ostrel::camera::frameDuration
                                                    validFrameDurations:nil] ];
    CMIOExtensionStream* frameworkStream = [[CMIOExtensionStream alloc]
        initWithLocalizedName:text(_ostrelStream->localizedName())
                     streamID:[[NSUUID alloc] initWithUUIDString:text(_ostrelStream->streamID())]
                                  ?: [NSUUID UUID]
                    direction:_ostrelStream->sink() ? CMIOExtensionStreamDirectionSink
                                                    : CMIOExtensionStreamDirectionSource
                    clockType:CMIOExtensionStreamClockTypeHostTime
                       source:self];
    _port = std::make_shared<StreamPort>(frameworkStream);
    return self;
}

- (CMIOExtensionStream*)stream {
    return _port->stream();
}

- (std::shared_ptr<StreamPort>)port {
    return _port;
}

- (NSArray<CMIOExtensionStreamFormat*>*)formats {
    return _formats;
}

- (NSSet<CMIOExtensionProperty>*)availableProperties {
    return frameworkKeys(_ostrelStream->availableProperties());
}

- (nullable CMIOExtensionStreamProperties*)
    streamPropertiesForProperties:(NSSet<CMIOExtensionProperty>*)properties
                            error:(NSError* _Nullable* _Nullable)outError {
    const ostrel::camera::StreamPropertyValues values =
        _ostrelStream->streamProperties(cameraProperties(properties));
    CMIOExtensionStreamProperties* answer =
        [CMIOExtensionStreamProperties streamPropertiesWithDictionary:@{}];
    answer.activeFormatIndex = number(values.activeFormatIndex);
    answer.frameDuration = timeDictionary(values.frameDuration);
    answer.sinkBufferQueueSize = number(values.sinkBufferQueueSize);
    answer.sinkBuffersRequiredForStartup = number(values.sinkBuffersRequiredForStartup);
    return answer;
}

- (BOOL)setStreamProperties:(CMIOExtensionStreamProperties*)streamProperties
                      error:(NSError* _Nullable* _Nullable)outError {
    return _ostrelStream->setStreamProperties();
}

- (BOOL)authorizedToStartStreamForClient:(CMIOExtensionClient*)client {
    return _ostrelStream->authorizedToStartStreamForClient(cameraClient(client));
}

- (BOOL)startStreamAndReturnError:(NSError* _Nullable* _Nullable)outError {
    return _ostrelStream->startStream();
}

- (BOOL)stopStreamAndReturnError:(NSError* _Nullable* _Nullable)outError {
    return _ostrelStream->stopStream();
}

@end

// ---- Device source ----------------------------------------------------------------

@interface OstrelCameraDeviceSource ()
@property(nonatomic, readonly) std::shared_ptr<OstrelCamera> ostrelCamera;
- (void)makeDeviceNamed:(NSString*)localizedName deviceID:(NSUUID*)deviceID;
- (std::shared_ptr<CameraStreamPort>)makeStream:(const std::shared_ptr<OstrelStream>&)stream;
- (BOOL)addStream:(CMIOExtensionStream*)stream error:(NSError* _Nullable* _Nullable)outError;
@end

namespace {

// What the camera's construction asks of the framework, during -init only.
class DevicePort final : public ostrel::camera::CameraDevicePort {
public:
    explicit DevicePort(OstrelCameraDeviceSource* source) : source_(source) {}
    void makeDevice(const std::string& localizedName, const std::string& deviceID) override {
        [source_ makeDeviceNamed:text(localizedName)
                        deviceID:[[NSUUID alloc] initWithUUIDString:text(deviceID)] ?: [NSUUID UUID]];
    }
    std::shared_ptr<CameraStreamPort> makeStream(const std::shared_ptr<OstrelStream>& stream) override {
        return [source_ makeStream:stream];
    }
    std::optional<std::string> addStream(CameraStreamPort& stream) override {
        NSError* error = nil;
        if ([source_ addStream:static_cast<StreamPort&>(stream).stream() error:&error])
            return std::nullopt;
        return utf8(error.localizedDescription);
    }

private:
    OstrelCameraDeviceSource* const source_;
};

} // namespace

@implementation OstrelCameraDeviceSource {
    CMIOExtensionDevice* _device;
    // The framework holds stream sources weakly: these are their owners.
    NSMutableArray<OstrelCameraStreamSource*>* _streams;
    std::shared_ptr<OstrelCamera> _ostrelCamera;
}

- (instancetype)init {
    self = [super init];
    if (self == nil)
        return nil;
    _streams = [NSMutableArray array];
    DevicePort port(self);
    _ostrelCamera = OstrelCamera::create(port);
    return self;
}

- (CMIOExtensionDevice*)device {
    return _device;
}

- (std::shared_ptr<OstrelCamera>)ostrelCamera {
    return _ostrelCamera;
}

- (void)makeDeviceNamed:(NSString*)localizedName deviceID:(NSUUID*)deviceID {
    _device = [[CMIOExtensionDevice alloc] initWithLocalizedName:localizedName
                                                        deviceID:deviceID
                                                  legacyDeviceID:nil
                                                          source:self];
}

- (std::shared_ptr<CameraStreamPort>)makeStream:(const std::shared_ptr<OstrelStream>&)stream {
    OstrelCameraStreamSource* source = [[OstrelCameraStreamSource alloc] initWithStream:stream];
    [_streams addObject:source];
    return source.port;
}

- (BOOL)addStream:(CMIOExtensionStream*)stream error:(NSError* _Nullable* _Nullable)outError {
    return [_device addStream:stream error:outError];
}

- (NSSet<CMIOExtensionProperty>*)availableProperties {
    return frameworkKeys(_ostrelCamera->availableProperties());
}

- (nullable CMIOExtensionDeviceProperties*)
    devicePropertiesForProperties:(NSSet<CMIOExtensionProperty>*)properties
                            error:(NSError* _Nullable* _Nullable)outError {
    const ostrel::camera::DevicePropertyValues values =
        _ostrelCamera->deviceProperties(cameraProperties(properties));
    CMIOExtensionDeviceProperties* answer =
        [CMIOExtensionDeviceProperties devicePropertiesWithDictionary:@{}];
    answer.transportType = number(values.transportType);
    answer.model = values.model ? text(*values.model) : nil;
    return answer;
}

- (BOOL)setDeviceProperties:(CMIOExtensionDeviceProperties*)deviceProperties
                      error:(NSError* _Nullable* _Nullable)outError {
    return _ostrelCamera->setDeviceProperties();
}

@end

// ---- Provider source --------------------------------------------------------------

@interface OstrelCameraProviderSource ()
- (void)makeProvider;
- (BOOL)addDeviceWithError:(NSError* _Nullable* _Nullable)outError;
@end

namespace {

// What the provider's construction asks of the framework, during -init only.
class ProviderPort final : public ostrel::camera::CameraProviderPort {
public:
    explicit ProviderPort(OstrelCameraProviderSource* source) : source_(source) {}
    void makeProvider() override { [source_ makeProvider]; }
    std::optional<std::string> addDevice() override {
        NSError* error = nil;
        if ([source_ addDeviceWithError:&error])
            return std::nullopt;
        return utf8(error.localizedDescription);
    }

private:
    OstrelCameraProviderSource* const source_;
};

} // namespace

@implementation OstrelCameraProviderSource {
    CMIOExtensionProvider* _provider;
    OstrelCameraDeviceSource* _camera;
    std::unique_ptr<OstrelProvider> _ostrelProvider;
}

- (instancetype)init {
    self = [super init];
    if (self == nil)
        return nil;
    _camera = [[OstrelCameraDeviceSource alloc] init];
    ProviderPort port(self);
    _ostrelProvider = std::make_unique<OstrelProvider>(_camera.ostrelCamera, port);
    return self;
}

- (CMIOExtensionProvider*)provider {
    return _provider;
}

- (void)makeProvider {
    _provider = [[CMIOExtensionProvider alloc] initWithSource:self clientQueue:nil];
}

- (BOOL)addDeviceWithError:(NSError* _Nullable* _Nullable)outError {
    return [_provider addDevice:_camera.device error:outError];
}

- (NSSet<CMIOExtensionProperty>*)availableProperties {
    return frameworkKeys(_ostrelProvider->availableProperties());
}

- (nullable CMIOExtensionProviderProperties*)
    providerPropertiesForProperties:(NSSet<CMIOExtensionProperty>*)properties
                              error:(NSError* _Nullable* _Nullable)outError {
    const ostrel::camera::ProviderPropertyValues values =
        _ostrelProvider->providerProperties(cameraProperties(properties));
    CMIOExtensionProviderProperties* answer =
        [CMIOExtensionProviderProperties providerPropertiesWithDictionary:@{}];
    answer.manufacturer = values.manufacturer ? text(*values.manufacturer) : nil;
    return answer;
}

- (BOOL)setProviderProperties:(CMIOExtensionProviderProperties*)providerProperties
                        error:(NSError* _Nullable* _Nullable)outError {
    return _ostrelProvider->setProviderProperties();
}

- (BOOL)connectClient:(CMIOExtensionClient*)client error:(NSError* _Nullable* _Nullable)outError {
    return _ostrelProvider->connectClient(FrameworkClient(client));
}

- (void)disconnectClient:(CMIOExtensionClient*)client {
    _ostrelProvider->disconnectClient(cameraClient(client));
}

@end

NS_ASSUME_NONNULL_END
