// Services that every object of one plug-in shares: the tracer, the registry
// of object IDs and, once the audio server has initialised the driver, the
// server's host interface.
#pragma once

#include <aspl/Dispatcher.hpp>
#include <aspl/Tracer.hpp>

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <memory>

namespace aspl {

class Context {
public:
    // The defaults write the kit's messages to the system log and number
    // objects from the plug-in object's ID upward.
    explicit Context(std::shared_ptr<aspl::Tracer> tracer = std::make_shared<aspl::Tracer>(),
                     std::shared_ptr<aspl::Dispatcher> dispatcher = std::make_shared<aspl::Dispatcher>());
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    aspl::Tracer& GetTracer() const { return *tracer_; }
    aspl::Dispatcher& GetDispatcher() const { return *dispatcher_; }

    // Null until the driver is initialised. Any thread.
    AudioServerPlugInHostRef GetHost() const { return host_.load(std::memory_order_acquire); }
    // Called by the driver's Initialize. Release: objects that see the host
    // also see what the server set up before handing it over.
    void SetHost(AudioServerPlugInHostRef host) { host_.store(host, std::memory_order_release); }

private:
    const std::shared_ptr<aspl::Tracer> tracer_;
    const std::shared_ptr<aspl::Dispatcher> dispatcher_;
    std::atomic<AudioServerPlugInHostRef> host_{nullptr};
};

} // namespace aspl
