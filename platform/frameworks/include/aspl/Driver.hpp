// Serves the AudioServerPlugIn driver interface for a plug-in object and its
// device tree: the reference that the plug-in's factory hands to the audio
// server.
#pragma once

#include <aspl/Context.hpp>
#include <aspl/Plugin.hpp>
#include <aspl/Storage.hpp>

#include <atomic>
#include <memory>

namespace aspl {

// The audio server may call through the reference from any of its threads.
class Driver {
public:
    // Null arguments get the defaults: a new context, an empty plug-in
    // object and storage, all sharing the one context.
    explicit Driver(std::shared_ptr<Context> context = {}, std::shared_ptr<Plugin> plugin = {},
                    std::shared_ptr<Storage> storage = {});
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Valid as long as this driver lives; the same for every call.
    AudioServerPlugInDriverRef GetReference();

    const std::shared_ptr<Context>& GetContext() const { return context_; }
    const std::shared_ptr<Plugin>& GetPlugin() const { return plugin_; }
    const std::shared_ptr<Storage>& GetStorage() const { return storage_; }

    // What the interface's entries forward to. Public for the interface table.
    struct Reference {
        AudioServerPlugInDriverInterface* interface;
        Driver* driver;
    };

    HRESULT QueryInterface(REFIID uuid, LPVOID* outInterface);
    ULONG AddRef();
    ULONG Release();
    OSStatus Initialize(AudioServerPlugInHostRef host);
    std::shared_ptr<Object> FindObject(AudioObjectID objectID) const;
    std::shared_ptr<Device> FindDevice(AudioObjectID objectID) const;

private:
    const std::shared_ptr<Context> context_;
    const std::shared_ptr<Plugin> plugin_;
    const std::shared_ptr<Storage> storage_;
    Reference reference_;
    // Relaxed: a statistic; the driver's life is bound to its owner, not to it.
    std::atomic<ULONG> referenceCount_{1};
};

} // namespace aspl
