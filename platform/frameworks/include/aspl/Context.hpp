// Services that every object of one plug-in shares: the tracer, the registry
// of object IDs and, once the audio server has initialised the driver, the
// server's host interface. Make one context, hand the same one to every
// object of the tree, and choose the tracer when making it: the tracer and the
// dispatcher are fixed for the context's life.
#pragma once

#include <aspl/Dispatcher.hpp>
#include <aspl/Tracer.hpp>

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <memory>

namespace aspl {

struct Context {
    // `tracer` receives the kit's messages (by default the system log); it
    // must not be null. The context makes its own dispatcher.
    explicit Context(std::shared_ptr<aspl::Tracer> tracer = std::make_shared<aspl::Tracer>());

    const std::shared_ptr<aspl::Tracer> Tracer;
    // Numbers objects from the plug-in object's ID upward.
    const std::shared_ptr<aspl::Dispatcher> Dispatcher;
    // Null until the driver's Initialize stores the audio server's host.
    // Atomic: the objects read it on whichever server thread calls them, and
    // nothing else orders those reads after Initialize's store.
    std::atomic<AudioServerPlugInHostRef> Host = nullptr;
};

} // namespace aspl
