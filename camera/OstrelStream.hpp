// The stream source of the camera extension. The camera device source makes
// two: the source stream that applications read and the sink stream into
// which the media bridge feeds program frames. `sink` decides name, ID,
// direction, reported properties and who may start the stream. A skin's
// stream source forwards the framework's calls here.
//
// Threads: the framework calls the stream source operations on threads of
// its own choosing. The property operations read constants; the sink's
// authorization runs on the calling thread and then waits for the owner's
// `accept` on the owner's queue, so it must not be called from that queue.
// Start and stop return before their effect, which the owner queues.
#pragma once

#include "CameraFramework.hpp"

#include <CoreMedia/CMFormatDescription.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ostrel::camera {

// What a stream source needs of the camera device source that owns it.
class OstrelStreamOwner {
public:
    // True when `client` is admitted as the one feeding client of the sink.
    virtual bool accept(const std::shared_ptr<CameraClient>& client) = 0;
    // The framework started or stopped the stream of kind `sink`.
    virtual void start(bool sink) = 0;
    virtual void stop(bool sink) = 0;

protected:
    ~OstrelStreamOwner() = default;
};

class OstrelStream final {
public:
    OstrelStream(std::weak_ptr<OstrelStreamOwner> owner, bool sink, CMFormatDescriptionRef format);
    OstrelStream(const OstrelStream&) = delete;
    OstrelStream& operator=(const OstrelStream&) = delete;

    bool sink() const { return sink_; }
    // What the framework's stream object is made with.
    const char* localizedName() const;
    const char* streamID() const;
    // The one format offered: this description (the owner's, which outlives
    // the stream), with `frameDuration` as both its maximum and minimum
    // frame duration and no list of valid durations.
    CMFormatDescriptionRef formatDescription() const { return format_; }

    CameraPropertySet availableProperties() const;
    StreamPropertyValues streamProperties(const CameraPropertySet& properties) const;
    bool setStreamProperties();
    bool authorizedToStartStreamForClient(const std::shared_ptr<CameraClient>& client);
    bool startStream();
    bool stopStream();

private:
    // Only the media bridge of our own signing team may feed the sink.
    bool authorizedToFeed(const CameraClient& client) const;

    const CMFormatDescriptionRef format_;
    // Framework threads may write it concurrently; it is only ever 0, so
    // relaxed ordering suffices.
    std::atomic<std::int64_t> activeFormatIndex_{0};
    const std::weak_ptr<OstrelStreamOwner> owner_;
    const bool sink_;
};

} // namespace ostrel::camera
