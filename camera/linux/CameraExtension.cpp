// Entry of the camera extension process: publish the provider, then serve
// the framework from the main run loop for the rest of the process's life.
#include "OstrelCameraSources.hpp"

#include <CoreFoundation/CoreFoundation.h>

namespace {
// The one provider source of the process; it keeps the camera alive.
std::shared_ptr<ostrel::camera::OstrelCameraProviderSource> source;
} // namespace

int main() {
    source = ostrel::camera::OstrelCameraProviderSource::create();
    CMIOExtensionProvider::startServiceWithProvider(source->provider());
    CFRunLoopRun();
    return 0;
}
