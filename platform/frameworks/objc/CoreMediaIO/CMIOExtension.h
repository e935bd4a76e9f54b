// Objective-C declarations of the camera-extension framework, spelled as
// the SDK spells them (classes, protocols, selectors, properties,
// nullability, enumerations and their values), so that the Mac skin
// type-checks here; written from the platform's public documentation, only
// what the camera uses and what its protocols require. Declarations only:
// nothing here is linked or run (see Foundation/Foundation.h).
#pragma once

#import <Foundation/Foundation.h>

#include <CoreMedia/CoreMedia.h>
#include <dispatch/dispatch.h>

// Models a camera extension as a tree: a provider holds devices, a device holds streams, and each
// of the three is paired with a source object that the extension implements. Control comes in
// through the source protocols, which connect clients, read and set properties, and authorize,
// start and stop streams. Frames leave through a stream's send method or arrive through its
// consume method. Property values travel as states keyed by property, gathered in one properties
// class per level of the tree. Pointers in this region are non-null unless marked nullable.
NS_ASSUME_NONNULL_BEGIN

// ---- Properties ---------------------------------------------------------------

typedef NSString* CMIOExtensionProperty NS_TYPED_EXTENSIBLE_ENUM;

// The linkage specification sits on each declaration without a __cplusplus guard, so this header
// parses only as Objective-C++. The const follows the pointer type, so it is the pointer that
// cannot be reassigned. The keys are NSString objects: compare them with isEqual or look them up
// in a set or dictionary instead of relying on pointer identity.
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyProviderName;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyProviderManufacturer;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyDeviceModel;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyDeviceIsSuspended;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyDeviceTransportType;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyStreamActiveFormatIndex;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyStreamFrameDuration;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyStreamMaxFrameDuration;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyStreamSinkBufferQueueSize;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyStreamSinkBufferUnderrunCount;
extern "C" CMIOExtensionProperty const CMIOExtensionPropertyStreamSinkEndOfData;

// Boxes one property value so that it can sit in a dictionary. Because the value may be null, an
// entry whose state holds null differs from having no entry at all. With init and new unavailable,
// the factory method is the way to make one.
API_AVAILABLE(macos(12.3))
@interface CMIOExtensionPropertyState<ObjectType> : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (instancetype)propertyStateWithValue:(nullable ObjectType)value;
// Read-only, so a changed property needs a new state object. The dictionaries below name this
// class without a type argument, so a value read from them comes back as a plain id and the
// compiler does not check its class.
@property(atomic, readonly, nullable) ObjectType value;
@end

API_AVAILABLE(macos(12.3))
@interface CMIOExtensionStreamFormat : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (instancetype)streamFormatWithFormatDescription:(CMFormatDescriptionRef)formatDescription
                                 maxFrameDuration:(CMTime)maxFrameDuration
                                 minFrameDuration:(CMTime)minFrameDuration
                              validFrameDurations:(nullable NSArray<NSDictionary*>*)validFrameDurations;
- (instancetype)initWithFormatDescription:(CMFormatDescriptionRef)formatDescription
                         maxFrameDuration:(CMTime)maxFrameDuration
                         minFrameDuration:(CMTime)minFrameDuration
                      validFrameDurations:(nullable NSArray<NSDictionary*>*)validFrameDurations
    NS_DESIGNATED_INITIALIZER;
// A CoreFoundation reference, which ARC does not manage. Code that keeps it beyond the life of
// this format object has to retain it and release it itself.
@property(atomic, readonly) CMFormatDescriptionRef formatDescription;
// Durations run opposite to frame rates: the longest duration is the lowest rate. A format that
// covers 15 to 30 frames per second has a maximum of 1/15 s here and a minimum of 1/30 s below.
@property(atomic, readonly) CMTime maxFrameDuration;
@property(atomic, readonly) CMTime minFrameDuration;
// An NSArray holds only objects and CMTime is a C struct, so each duration has to be given in
// dictionary form. Null is allowed, which lets a format state just its range.
@property(atomic, readonly, copy, nullable) NSArray<NSDictionary*>* validFrameDurations;
@end

API_AVAILABLE(macos(12.3))
@interface CMIOExtensionProviderProperties : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (instancetype)providerPropertiesWithDictionary:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertiesDictionary;
- (instancetype)initWithDictionary:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertiesDictionary
    NS_DESIGNATED_INITIALIZER;
// The copy attribute protects against a caller that passes a mutable string and edits it
// afterwards.
@property(atomic, copy, nullable) NSString* name;
@property(atomic, copy, nullable) NSString* manufacturer;
// Not nullable, unlike the typed properties above: empty it by assigning an empty dictionary, not
// nil. The setter copies, so later edits to the dictionary that was passed in do not arrive here;
// single entries are changed through the method below, which also accepts a null state.
@property(atomic, copy)
    NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>* propertiesDictionary;
- (void)setPropertyState:(nullable CMIOExtensionPropertyState*)propertyState
             forProperty:(CMIOExtensionProperty)property;
@end

API_AVAILABLE(macos(12.3))
@interface CMIOExtensionDeviceProperties : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (instancetype)devicePropertiesWithDictionary:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertiesDictionary;
- (instancetype)initWithDictionary:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertiesDictionary
    NS_DESIGNATED_INITIALIZER;
@property(atomic, copy, nullable) NSString* model;
// An object and not a BOOL, so that null can mean that no value is given. A number holding NO is
// still a non-null pointer, so test its value and not the pointer itself.
@property(atomic, retain, nullable) NSNumber* suspended;
@property(atomic, retain, nullable) NSNumber* transportType;
@property(atomic, copy, nullable) NSString* linkedCoreAudioDeviceUID;
@property(atomic, copy)
    NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>* propertiesDictionary;
- (void)setPropertyState:(nullable CMIOExtensionPropertyState*)propertyState
             forProperty:(CMIOExtensionProperty)property;
@end

API_AVAILABLE(macos(12.3))
@interface CMIOExtensionStreamProperties : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (instancetype)streamPropertiesWithDictionary:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertiesDictionary;
- (instancetype)initWithDictionary:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertiesDictionary
    NS_DESIGNATED_INITIALIZER;
// Selects an entry of the stream source's formats array, so reordering that array changes what an
// index already given out refers to. Index 0 is a valid choice, and absence is expressed by null.
@property(atomic, retain, nullable) NSNumber* activeFormatIndex;
// A time as CMTimeCopyAsDictionary makes it.
@property(atomic, copy, nullable) NSDictionary* frameDuration;
// Under ARC, the dictionary that CMTimeCopyAsDictionary returns carries a reference the caller
// owns; passing it through CFBridgingRelease hands that reference over, where a plain bridge cast
// would leak it.
@property(atomic, copy, nullable) NSDictionary* maxFrameDuration;
// This and the next three values concern streams that take buffers from a client. They are boxed
// like the other numbers, so a queue size or underrun count of 0 remains distinct from no value.
@property(atomic, retain, nullable) NSNumber* sinkBufferQueueSize;
@property(atomic, retain, nullable) NSNumber* sinkBuffersRequiredForStartup;
@property(atomic, retain, nullable) NSNumber* sinkBufferUnderrunCount;
@property(atomic, retain, nullable) NSNumber* sinkEndOfData;
@property(atomic, copy)
    NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>* propertiesDictionary;
- (void)setPropertyState:(nullable CMIOExtensionPropertyState*)propertyState
             forProperty:(CMIOExtensionProperty)property;
@end

// ---- Clients -------------------------------------------------------------------

API_AVAILABLE(macos(12.3))
@interface CMIOExtensionClient : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
// Compare clients by this value with isEqual, since two client objects may describe the same
// client. A process ID can be reused by the system once its process has ended, which makes pid a
// poor key for lasting records.
@property(atomic, readonly, copy) NSUUID* clientID;
// May be null, so a source that decides by signing identity needs a defined answer for a client
// that has none.
@property(atomic, readonly, copy, nullable) NSString* signingID;
@property(atomic, readonly) pid_t pid;
@end

// ---- Streams -------------------------------------------------------------------

typedef NS_ENUM(NSInteger, CMIOExtensionStreamDirection) {
    // Directions are named from the extension's side: a source stream sends frames to clients, and
    // a sink stream receives frames from them.
    CMIOExtensionStreamDirectionSource = 0,
    CMIOExtensionStreamDirectionSink = 1,
} API_AVAILABLE(macos(12.3));

// Tells which clock the stream's timing follows. It is given when the stream is created and is
// read-only afterwards, so another clock type calls for another stream.
typedef NS_ENUM(NSInteger, CMIOExtensionStreamClockType) {
    CMIOExtensionStreamClockTypeHostTime = 0,
    CMIOExtensionStreamClockTypeLinkedCoreAudioDeviceUID = 1,
    CMIOExtensionStreamClockTypeCustom = 2,
} API_AVAILABLE(macos(12.3));

// Single bits that may be combined: a timing jump together with a dropped sample is 2 | 64 = 66.
// In Objective-C++ the result of | on these enumerators is an integer, so it has to be cast back
// to this type before it is passed to sendSampleBuffer.
typedef NS_OPTIONS(uint32_t, CMIOExtensionStreamDiscontinuityFlags) {
    CMIOExtensionStreamDiscontinuityFlagNone = 0,
    CMIOExtensionStreamDiscontinuityFlagUnknown = (1L << 0),
    CMIOExtensionStreamDiscontinuityFlagTime = (1L << 1),
    CMIOExtensionStreamDiscontinuityFlagSampleDropped = (1L << 6),
} API_AVAILABLE(macos(12.3));

// Reports when a buffer taken from a client is scheduled for output. The sequence number is the
// one that the consume method's completion handler delivered with the buffer, and the object goes
// back through notifyScheduledOutputChanged.
API_AVAILABLE(macos(12.3))
@interface CMIOExtensionScheduledOutput : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (instancetype)scheduledOutputWithSequenceNumber:(uint64_t)sequenceNumber
                            hostTimeInNanoseconds:(uint64_t)hostTimeInNanoseconds;
- (instancetype)initWithSequenceNumber:(uint64_t)sequenceNumber
                 hostTimeInNanoseconds:(uint64_t)hostTimeInNanoseconds NS_DESIGNATED_INITIALIZER;
@property(atomic, readonly) uint64_t sequenceNumber;
// Nanoseconds, not raw host clock ticks or seconds, so other time forms must be converted first:
// 2.5 s is 2500000000.
@property(atomic, readonly) uint64_t hostTimeInNanoseconds;
@end

API_AVAILABLE(macos(12.3))
@protocol CMIOExtensionStreamSource <NSObject>
@required
@property(atomic, readonly, copy) NSArray<CMIOExtensionStreamFormat*>* formats;
// The fallible methods of this protocol follow the Cocoa convention: a null or NO result signals
// failure, and only then does the error matter. The outError pointer may itself be null, so check
// it before writing through it.
@property(atomic, readonly) NSSet<CMIOExtensionProperty>* availableProperties;
- (nullable CMIOExtensionStreamProperties*)
    streamPropertiesForProperties:(NSSet<CMIOExtensionProperty>*)properties
                            error:(NSError* _Nullable* _Nullable)outError;
- (BOOL)setStreamProperties:(CMIOExtensionStreamProperties*)streamProperties
                      error:(NSError* _Nullable* _Nullable)outError;
- (BOOL)authorizedToStartStreamForClient:(CMIOExtensionClient*)client;
- (BOOL)startStreamAndReturnError:(NSError* _Nullable* _Nullable)outError;
- (BOOL)stopStreamAndReturnError:(NSError* _Nullable* _Nullable)outError;
// Starting a stream does not say for which client. The authorization call is the one method of
// this protocol that passes the client, so a sink source that will later consume from that client
// has to remember it there.
@end

API_AVAILABLE(macos(12.3))
@interface CMIOExtensionStream : NSObject
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (instancetype)streamWithLocalizedName:(NSString*)localizedName
                               streamID:(NSUUID*)streamID
                              direction:(CMIOExtensionStreamDirection)direction
                              clockType:(CMIOExtensionStreamClockType)clockType
                                 source:(id<CMIOExtensionStreamSource>)source;
- (instancetype)initWithLocalizedName:(NSString*)localizedName
                             streamID:(NSUUID*)streamID
                            direction:(CMIOExtensionStreamDirection)direction
                            clockType:(CMIOExtensionStreamClockType)clockType
                               source:(id<CMIOExtensionStreamSource>)source NS_DESIGNATED_INITIALIZER;
@property(atomic, readonly, copy) NSString* localizedName;
// Supplied by whoever creates the stream, not generated here. A new UUID on each launch would make
// the same stream look like a different one to anything that remembers it.
@property(atomic, readonly, copy) NSUUID* streamID;
// Decides which data method applies: sendSampleBuffer for a source stream,
// consumeSampleBufferFromClient for a sink stream.
@property(atomic, readonly) CMIOExtensionStreamDirection direction;
@property(atomic, readonly) CMIOExtensionStreamClockType clockType;
// Weak, so a source may own its stream without a retain cycle. It also means the stream does not
// keep the source alive: a source created inline in the initializer call, with no other strong
// reference, is freed and this reads nil.
@property(atomic, readonly, weak) id<CMIOExtensionStreamSource> source;
- (void)notifyPropertiesChanged:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertyStates;
- (void)sendSampleBuffer:(CMSampleBufferRef)sampleBuffer
            discontinuity:(CMIOExtensionStreamDiscontinuityFlags)discontinuity
    hostTimeInNanoseconds:(uint64_t)hostTimeInNanoseconds;
- (void)consumeSampleBufferFromClient:(CMIOExtensionClient*)client
                    completionHandler:(void (^)(CMSampleBufferRef _Nullable sampleBuffer,
                                                uint64_t sampleBufferSequenceNumber,
                                                CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                                BOOL hasMoreSampleBuffers,
                                                NSError* _Nullable error))completionHandler;
- (void)notifyScheduledOutputChanged:(CMIOExtensionScheduledOutput*)scheduledOutput;
// The consume handler receives at most one buffer, so a sink has to call the method again for the
// next one; hasMoreSampleBuffers tells whether others are already waiting. The buffer may be null,
// and the error is to be checked before the buffer is used.
@end

// ---- Devices -------------------------------------------------------------------

API_AVAILABLE(macos(12.3))
@protocol CMIOExtensionDeviceSource <NSObject>
@required
@property(atomic, readonly) NSSet<CMIOExtensionProperty>* availableProperties;
- (nullable CMIOExtensionDeviceProperties*)
    devicePropertiesForProperties:(NSSet<CMIOExtensionProperty>*)properties
                            error:(NSError* _Nullable* _Nullable)outError;
- (BOOL)setDeviceProperties:(CMIOExtensionDeviceProperties*)deviceProperties
                      error:(NSError* _Nullable* _Nullable)outError;
// A device source has no start or stop call; running is a matter for each stream's own source.
@end

API_AVAILABLE(macos(12.3))
@interface CMIOExtensionDevice : NSObject
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (instancetype)deviceWithLocalizedName:(NSString*)localizedName
                               deviceID:(NSUUID*)deviceID
                         legacyDeviceID:(nullable NSString*)legacyDeviceID
                                 source:(id<CMIOExtensionDeviceSource>)source;
- (instancetype)initWithLocalizedName:(NSString*)localizedName
                             deviceID:(NSUUID*)deviceID
                       legacyDeviceID:(nullable NSString*)legacyDeviceID
                               source:(id<CMIOExtensionDeviceSource>)source NS_DESIGNATED_INITIALIZER;
@property(atomic, readonly, copy) NSString* localizedName;
@property(atomic, readonly, copy) NSUUID* deviceID;
// The only identifier here that is a free string and may be left out; null leaves deviceID to
// identify the device.
@property(atomic, readonly, copy, nullable) NSString* legacyDeviceID;
@property(atomic, readonly, weak) id<CMIOExtensionDeviceSource> source;
// Read-only: the set of streams changes through addStream and removeStream, whose NO result means
// the change was not made.
@property(atomic, readonly, copy) NSArray<CMIOExtensionStream*>* streams;
- (BOOL)addStream:(CMIOExtensionStream*)stream error:(NSError* _Nullable* _Nullable)outError;
- (BOOL)removeStream:(CMIOExtensionStream*)stream error:(NSError* _Nullable* _Nullable)outError;
- (void)notifyPropertiesChanged:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertyStates;
@end

// ---- Providers -----------------------------------------------------------------

API_AVAILABLE(macos(12.3))
@protocol CMIOExtensionProviderSource <NSObject>
@required
- (BOOL)connectClient:(CMIOExtensionClient*)client error:(NSError* _Nullable* _Nullable)outError;
- (void)disconnectClient:(CMIOExtensionClient*)client;
// connectClient above can turn a client away by returning NO with an error, whereas
// disconnectClient returns nothing, so cleanup for a client that has gone cannot report a failure.
@property(atomic, readonly) NSSet<CMIOExtensionProperty>* availableProperties;
- (nullable CMIOExtensionProviderProperties*)
    providerPropertiesForProperties:(NSSet<CMIOExtensionProperty>*)properties
                              error:(NSError* _Nullable* _Nullable)outError;
- (BOOL)setProviderProperties:(CMIOExtensionProviderProperties*)providerProperties
                        error:(NSError* _Nullable* _Nullable)outError;
@end

API_AVAILABLE(macos(12.3))
@interface CMIOExtensionProvider : NSObject
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
+ (void)startServiceWithProvider:(CMIOExtensionProvider*)provider;
+ (instancetype)providerWithSource:(id<CMIOExtensionProviderSource>)source
                       clientQueue:(nullable dispatch_queue_t)clientQueue;
- (instancetype)initWithSource:(id<CMIOExtensionProviderSource>)source
                   clientQueue:(nullable dispatch_queue_t)clientQueue NS_DESIGNATED_INITIALIZER;
// Held weakly like the sources of devices and streams, so the extension's own code must keep a
// strong reference for as long as the provider serves clients.
@property(atomic, readonly, weak) id<CMIOExtensionProviderSource> source;
@property(atomic, readonly, copy) NSArray<CMIOExtensionClient*>* connectedClients;
@property(atomic, readonly, copy) NSArray<CMIOExtensionDevice*>* devices;
- (BOOL)addDevice:(CMIOExtensionDevice*)device error:(NSError* _Nullable* _Nullable)outError;
- (BOOL)removeDevice:(CMIOExtensionDevice*)device error:(NSError* _Nullable* _Nullable)outError;
- (void)notifyPropertiesChanged:
    (NSDictionary<CMIOExtensionProperty, CMIOExtensionPropertyState*>*)propertyStates;
// The usual order is to create the provider, add its devices with their streams, pass it to
// startServiceWithProvider, and then keep the process running. Later property changes are
// announced with notifyPropertiesChanged, which takes the dictionary of states itself and not a
// properties object.
@end

NS_ASSUME_NONNULL_END
