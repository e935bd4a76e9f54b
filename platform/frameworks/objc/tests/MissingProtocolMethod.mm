// A stream source that leaves out a required method of its protocol: the
// Mac skins' type check must refuse it.
#import <CoreMediaIO/CMIOExtension.h>

@interface IncompleteStreamSource : NSObject <CMIOExtensionStreamSource>
@end

@implementation IncompleteStreamSource

- (NSArray<CMIOExtensionStreamFormat*>*)formats {
    return @[];
}

- (NSSet<CMIOExtensionProperty>*)availableProperties {
    return [NSSet set];
}

- (nullable CMIOExtensionStreamProperties*)
    streamPropertiesForProperties:(NSSet<CMIOExtensionProperty>*)properties
                            error:(NSError* _Nullable* _Nullable)outError {
    return nil;
}

- (BOOL)setStreamProperties:(CMIOExtensionStreamProperties*)streamProperties
                      error:(NSError* _Nullable* _Nullable)outError {
    return YES;
}

- (BOOL)authorizedToStartStreamForClient:(CMIOExtensionClient*)client {
    return NO;
}

- (BOOL)startStreamAndReturnError:(NSError* _Nullable* _Nullable)outError {
    return YES;
}

@end
