// The stream source of the camera extension. The camera device source makes
// two: the source stream that applications read and the sink stream into
// which the media bridge feeds program frames. `sink` decides name, ID,
// direction, reported properties and who may start the stream.
//
// Threads: the framework calls the CMIOExtensionStreamSource operations on
// threads of its own choosing. The property operations read constants; the
// sink's authorization runs on the calling thread and then waits for the
// owner's `accept` on the owner's queue, so it must not be called from that
// queue. Start and stop return before their effect, which the owner queues.
#pragma once

#include <CoreMedia/CMFormatDescription.h>
#include <CoreMediaIO/CMIOExtension.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace ostrel::camera {

// What a stream source needs of the camera device source that owns it.
class OstrelStreamOwner {
public:
    // True when `client` is admitted as the one feeding client of the sink.
    virtual bool accept(const std::shared_ptr<CMIOExtensionClient>& client) = 0;
    // The framework started or stopped the stream of kind `sink`.
    virtual void start(bool sink) = 0;
    virtual void stop(bool sink) = 0;

protected:
    ~OstrelStreamOwner() = default;
};

class OstrelStream final : public CMIOExtensionStreamSource,
                           public std::enable_shared_from_this<OstrelStream> {
public:
    static std::shared_ptr<OstrelStream> create(std::weak_ptr<OstrelStreamOwner> owner, bool sink,
                                                CMFormatDescriptionRef format);
    OstrelStream(const OstrelStream&) = delete;
    OstrelStream& operator=(const OstrelStream&) = delete;

    // The framework's stream object; present from the end of construction on.
    const std::shared_ptr<CMIOExtensionStream>& stream() const { return stream_; }
    bool sink() const { return sink_; }

    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override;
    CMIOExtensionPropertySet availableProperties() override;
    std::shared_ptr<CMIOExtensionStreamProperties>
    streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                  std::shared_ptr<NSError>* error) override;
    bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>& streamProperties,
                             std::shared_ptr<NSError>* error) override;
    bool authorizedToStartStreamForClient(const std::shared_ptr<CMIOExtensionClient>& client) override;
    bool startStreamAndReturnError(std::shared_ptr<NSError>* error) override;
    bool stopStreamAndReturnError(std::shared_ptr<NSError>* error) override;

private:
    struct ConstructionKey {};

public:
    OstrelStream(ConstructionKey, std::weak_ptr<OstrelStreamOwner> owner, bool sink,
                 CMFormatDescriptionRef format);

private:
    // Only the media bridge of our own signing team may feed the sink.
    bool authorizedToFeed(const CMIOExtensionClient& client) const;

    std::shared_ptr<CMIOExtensionStream> stream_;
    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats_;
    // Framework threads may write it concurrently; it is only ever 0, so
    // relaxed ordering suffices.
    std::atomic<std::int64_t> activeFormatIndex_{0};
    const std::weak_ptr<OstrelStreamOwner> owner_;
    const bool sink_;
};

} // namespace ostrel::camera
