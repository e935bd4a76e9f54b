// A call with a selector the framework does not have (completionHandle: for
// completionHandler:): the Mac skins' type check must refuse it.
#import <CoreMediaIO/CMIOExtension.h>

void consume(CMIOExtensionStream* stream, CMIOExtensionClient* client) {
    [stream consumeSampleBufferFromClient:client
                         completionHandle:^(CMSampleBufferRef _Nullable, uint64_t,
                                            CMIOExtensionStreamDiscontinuityFlags, BOOL, NSError* _Nullable){
                         }];
}
