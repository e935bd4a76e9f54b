// The camera device source: the one camera device the extension publishes,
// its format, pixel buffer pool and two stream sources, the admission of the
// one client that may feed the sink, and the frame pipeline that moves
// program frames from the sink stream to the source stream on a 30 Hz timer.
// A skin's device source forwards the framework's calls here and makes the
// framework's device and stream objects when the camera asks for them.
//
// Threads:
// - The device property operations may be called from any thread; they
//   read constants.
// - accept() may be called from any thread but `queue`; it waits on `queue`.
// - start(), stop() and disconnected() may be called from any thread; they
//   queue their work on `queue` and return at once.
// - Every pipeline field (timer to lastFrameAt) is read and written only on
//   `queue`: no locks, no atomics. The tick runs there too; it allocates only
//   the sample buffer wrapper (and a pool buffer for a black frame), takes no
//   lock of its own and sends the newest sink frame by reference.
#pragma once

#include "CameraFramework.hpp"
#include "OstrelStream.hpp"

#include <Ostrel/CFOwned.hpp>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <memory>

namespace ostrel::camera {

class OstrelCamera final : public OstrelStreamOwner, public std::enable_shared_from_this<OstrelCamera> {
public:
    // Builds the camera and, through `framework`, its device and both
    // registered streams. Ends the process with a fatal error when the
    // buffers cannot be made or the device refuses a stream.
    static std::shared_ptr<OstrelCamera> create(CameraDevicePort& framework);
    ~OstrelCamera();
    OstrelCamera(const OstrelCamera&) = delete;
    OstrelCamera& operator=(const OstrelCamera&) = delete;

    // The source stream source, which applications read.
    const std::shared_ptr<OstrelStream>& output() const { return output_; }
    // The sink stream source, which the media bridge feeds.
    const std::shared_ptr<OstrelStream>& input() const { return input_; }

    CameraPropertySet availableProperties() const;
    DevicePropertyValues deviceProperties(const CameraPropertySet& properties) const;
    bool setDeviceProperties();

    // Admits `client` as the sink client unless another client (by clientID)
    // holds the sink.
    bool accept(const std::shared_ptr<CameraClient>& client) override;
    void start(bool sink) override;
    void stop(bool sink) override;
    // Ends the sink feed when `client` is the admitted sink client.
    void disconnected(const std::shared_ptr<CameraClient>& client);

private:
    struct ConstructionKey {};

public:
    explicit OstrelCamera(ConstructionKey);

private:
    // Construction after the object exists, so that the streams can refer
    // back to it.
    void setUp(CameraDevicePort& framework);
    void makeBuffers();
    void makeStreams(CameraDevicePort& framework);

    // Pipeline steps, on `queue` only.
    void startTask(bool sink);
    void stopTask(bool sink);
    void stopFeeding();
    void consume();
    void consumed(std::uint64_t requestGeneration, CMSampleBufferRef sampleBuffer,
                  std::uint64_t sequenceNumber, bool moreWaiting);
    void tick();
    // The frame a tick sends at `now`, or null for none: the newest sink
    // frame while feeding and fresh, else a black frame that `black` keeps.
    CVPixelBufferRef frameFor(CMTime now, CFOwned<CVPixelBufferRef>& black);
    void send(CVPixelBufferRef frame, CMTime now);
    void cancelTimer();
    void setLatest(CVPixelBufferRef pixelBuffer);
    static void timerFired(void* context);

    std::shared_ptr<OstrelStream> output_;
    std::shared_ptr<OstrelStream> input_;
    // The framework's stream objects of `output_` and `input_`.
    std::shared_ptr<CameraStreamPort> outputStream_;
    std::shared_ptr<CameraStreamPort> inputStream_;
    CMVideoFormatDescriptionRef format_ = nullptr;
    CVPixelBufferPoolRef pool_ = nullptr;
    dispatch_queue_t queue_ = nullptr;
    // Confined to `queue_`:
    dispatch_source_t timer_ = nullptr;
    std::int64_t readers_ = 0;
    std::shared_ptr<CameraClient> client_;
    bool feeding_ = false;
    bool consuming_ = false;
    std::uint64_t generation_ = 0;
    CVPixelBufferRef latest_ = nullptr;
    CMTime lastFrameAt_ = kCMTimeZero;
};

// Host time in whole nanoseconds of a host-clock time, truncated.
std::uint64_t hostTimeInNanoseconds(CMTime time);

} // namespace ostrel::camera
