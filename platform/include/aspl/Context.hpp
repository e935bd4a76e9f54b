// Services that every object of one plug-in shares: the tracer, the registry
// of object IDs and, once the audio server has initialised the driver, the
// server's host interface. A plain struct: replace a member before the
// objects that share the context are made.
#pragma once

#include <aspl/Dispatcher.hpp>
#include <aspl/Tracer.hpp>

#include <CoreAudio/AudioServerPlugIn.h>

#include <memory>

namespace aspl {

struct Context {
    // Writes the kit's messages to the system log.
    std::shared_ptr<aspl::Tracer> Tracer = std::make_shared<aspl::Tracer>();
    // Numbers objects from the plug-in object's ID upward.
    std::shared_ptr<aspl::Dispatcher> Dispatcher = std::make_shared<aspl::Dispatcher>();
    // Null until the driver is initialised. Set once, by the driver's
    // Initialize, which the audio server calls before anything else of the
    // driver and before it starts the threads that call the objects.
    AudioServerPlugInHostRef Host = nullptr;
};

} // namespace aspl
