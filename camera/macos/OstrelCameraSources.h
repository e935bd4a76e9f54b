// The camera's skin over the camera-extension framework on the Mac: the
// provider, device and stream sources that the framework calls, each
// forwarding to the camera's C++ core (OstrelProvider, OstrelCamera,
// OstrelStream) and making the framework objects the core asks for. The
// twin of `linux/OstrelCameraSources.hpp`; no logic beyond forwarding, nil
// checks and type conversion.
//
// Ownership: the framework holds every source weakly, so the provider
// source owns the device source, which owns its stream sources and the
// camera; the process's `source` variable owns the provider source.
#pragma once

#import <CoreMediaIO/CMIOExtension.h>
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

API_AVAILABLE(macos(13.0))
@interface OstrelCameraStreamSource : NSObject <CMIOExtensionStreamSource>
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@property(atomic, readonly) CMIOExtensionStream* stream;
@end

API_AVAILABLE(macos(13.0))
@interface OstrelCameraDeviceSource : NSObject <CMIOExtensionDeviceSource>
// The camera with its device and registered streams; a fatal error ends the
// process when they cannot be made.
- (instancetype)init NS_DESIGNATED_INITIALIZER;
@property(atomic, readonly) CMIOExtensionDevice* device;
@end

API_AVAILABLE(macos(13.0))
@interface OstrelCameraProviderSource : NSObject <CMIOExtensionProviderSource>
// The camera first, then the provider object with the device registered; a
// fatal error ends the process when that fails.
- (instancetype)init NS_DESIGNATED_INITIALIZER;
@property(atomic, readonly) CMIOExtensionProvider* provider;
@end

NS_ASSUME_NONNULL_END
