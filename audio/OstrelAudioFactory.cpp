// The plug-in's only entry point: the CFPlugIn factory that the bundle's info
// file names for the audio server plug-in type.

#include "MakeDriver.hpp"

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

extern "C" __attribute__((visibility("default"))) void* OstrelAudioFactory(CFAllocatorRef allocator,
                                                                           CFUUIDRef requestedTypeUUID);

// Any thread, any number of times. The first call with the plug-in type builds
// the graph once for the process (concurrent first callers wait for it);
// later calls only test the initialisation guard. If building throws, the
// guard stays unset and the next call builds again.
void* OstrelAudioFactory(CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
    if (requestedTypeUUID == nullptr || !CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID))
        return nullptr;
    try {
        // Released with the process's static objects, and the graph with it.
        static const std::shared_ptr<aspl::Driver> driver = ostrel::audio::makeDriver();
        return driver->GetReference();
    } catch (...) {
        return nullptr;
    }
}
