// Entry of the camera extension process on the Mac: publish the provider,
// then serve the framework from the main run loop for the rest of the
// process's life.
#import "OstrelCameraSources.h"

#include <CoreFoundation/CoreFoundation.h>

// The one provider source of the process. The framework holds its sources
// weakly; this strong reference keeps the provider source, and through it
// the camera, alive until the process ends.
static OstrelCameraProviderSource* source;

int main(int, const char*[]) {
    @autoreleasepool {
        source = [[OstrelCameraProviderSource alloc] init];
        [CMIOExtensionProvider startServiceWithProvider:source.provider];
    }
    CFRunLoopRun();
    return 0;
}
