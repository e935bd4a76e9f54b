#include "OstrelCamera.hpp"

#include "CameraConstants.hpp"
#include <Ostrel/DispatchWork.hpp>
#include <Ostrel/PixelBufferAttributes.hpp>

#include <algorithm>
#include <cstring>

namespace ostrel::camera {
namespace {

CMTime hostNow() {
    return CMClockGetTime(CMClockGetHostTimeClock());
}

bool isProgramFrame(CVPixelBufferRef pixels) {
    return CVPixelBufferGetWidth(pixels) == programVideoFormat.width &&
           CVPixelBufferGetHeight(pixels) == programVideoFormat.height &&
           CVPixelBufferGetPixelFormatType(pixels) == programVideoFormat.pixelFormat;
}

} // namespace

// Rounds down to whole nanoseconds: 100 ticks at a timescale of 24,000,000 give 100,000,000,000 /
// 24,000,000 = 4,166. Invalid, zero and negative times become 0. The product is formed in 128 bits
// because a large tick count times a billion overflows 64.
std::uint64_t hostTimeInNanoseconds(CMTime time) {
    if (!CMTIME_IS_VALID(time) || time.value <= 0 || time.timescale <= 0)
        return 0;
    // Integer arithmetic: going through seconds as a double loses the last
    // nanosecond for about one host time in fifty.
    const __int128 nanoseconds = static_cast<__int128>(time.value) * 1'000'000'000 / time.timescale;
    return static_cast<std::uint64_t>(nanoseconds);
}

std::shared_ptr<OstrelCamera> OstrelCamera::create(CameraDevicePort& framework) {
    auto camera = std::make_shared<OstrelCamera>(ConstructionKey{});
    camera->setUp(framework);
    return camera;
}

OstrelCamera::OstrelCamera(ConstructionKey) {
    dispatch_queue_attr_t attributes =
        dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0);
    queue_ = dispatch_queue_create(cameraFramesQueueLabel, attributes);
}

// The device object is not yet registered: the provider registers it.
void OstrelCamera::setUp(CameraDevicePort& framework) {
    framework.makeDevice(deviceName, cameraDeviceUID);
    makeBuffers();
    makeStreams(framework);
}

// The format description and the pool of black frames. Only their presence
// counts, not the statuses returned.
void OstrelCamera::makeBuffers() {
    CMVideoFormatDescriptionCreate(kCFAllocatorDefault, programVideoFormat.pixelFormat,
                                   static_cast<SInt32>(programVideoFormat.width),
                                   static_cast<SInt32>(programVideoFormat.height), nullptr, &format_);
    const CFOwned<CFDictionaryRef> attributes = makePixelBufferAttributes(programVideoFormat);
    CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes.get(), &pool_);
    if (format_ == nullptr || pool_ == nullptr)
        fatalError("Ostrel camera buffer allocation failed");
}

// Both stream sources, registered with the device source stream first.
void OstrelCamera::makeStreams(CameraDevicePort& framework) {
    output_ = std::make_shared<OstrelStream>(weak_from_this(), false, format_);
    outputStream_ = framework.makeStream(output_);
    input_ = std::make_shared<OstrelStream>(weak_from_this(), true, format_);
    inputStream_ = framework.makeStream(input_);
    for (CameraStreamPort* stream : {outputStream_.get(), inputStream_.get()})
        if (const std::optional<std::string> error = framework.addStream(*stream))
            fatalError("Ostrel camera stream registration failed: " + *error);
}

OstrelCamera::~OstrelCamera() {
    // Nothing else can reach the pipeline now: every queued task owned the
    // camera, and the timer's handler only held it weakly.
    if (timer_ != nullptr) {
        dispatch_source_cancel(timer_);
        dispatch_release(timer_);
    }
    if (latest_ != nullptr)
        CVPixelBufferRelease(latest_);
    if (pool_ != nullptr)
        CVPixelBufferPoolRelease(pool_);
    if (format_ != nullptr)
        CFRelease(format_);
    if (queue_ != nullptr)
        dispatch_release(queue_);
}

CameraPropertySet OstrelCamera::availableProperties() const {
    return {CameraProperty::deviceTransportType, CameraProperty::deviceModel};
}

// Both values, whatever was asked for.
DevicePropertyValues OstrelCamera::deviceProperties(const CameraPropertySet&) const {
    return {deviceTransportType, deviceModel};
}

bool OstrelCamera::setDeviceProperties() {
    return true;
}

bool OstrelCamera::accept(const std::shared_ptr<CameraClient>& candidate) {
    bool admitted = false;
    auto admit = [&] {
        if (client_ && client_->clientID() != candidate->clientID())
            return;
        client_ = candidate;
        admitted = true;
    };
    dispatchSync(queue_, admit);
    return admitted;
}

void OstrelCamera::start(bool sink) {
    dispatchAsync(queue_, [self = shared_from_this(), sink] { self->startTask(sink); });
}

void OstrelCamera::stop(bool sink) {
    dispatchAsync(queue_, [self = shared_from_this(), sink] { self->stopTask(sink); });
}

void OstrelCamera::disconnected(const std::shared_ptr<CameraClient>& leaving) {
    dispatchAsync(queue_, [self = shared_from_this(), leaving] {
        if (self->client_ && leaving && self->client_->clientID() == leaving->clientID())
            self->stopFeeding();
    });
}

void OstrelCamera::startTask(bool sink) {
    if (sink)
        feeding_ = true;
    else
        ++readers_;
    if (timer_ != nullptr)
        return;
    timer_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue_);
    dispatch_source_set_timer(timer_, dispatch_time(DISPATCH_TIME_NOW, 0), timerInterval, timerLeeway);
    // The handler's context refers to the camera without owning it; the
    // cancel handler, which runs after the last event, frees it.
    dispatch_set_context(timer_, new std::weak_ptr<OstrelCamera>(weak_from_this()));
    dispatch_source_set_event_handler_f(timer_, timerFired);
    dispatch_source_set_cancel_handler_f(
        timer_, [](void* context) { delete static_cast<std::weak_ptr<OstrelCamera>*>(context); });
    dispatch_resume(timer_);
}

void OstrelCamera::timerFired(void* context) {
    if (auto self = static_cast<std::weak_ptr<OstrelCamera>*>(context)->lock())
        self->tick();
}

// With feeding on and two readers, stopping one reader leaves the timer running; stopping the sink
// then switches the other reader to black; stopping that reader cancels the timer. Surplus reader
// stops are held at 0.
void OstrelCamera::stopTask(bool sink) {
    if (sink)
        stopFeeding();
    else
        readers_ = std::max<std::int64_t>(readers_ - 1, 0);
    if (feeding_ || readers_ != 0)
        return;
    cancelTimer();
    setLatest(nullptr);
}

// Ends a feeding epoch. The new generation makes a completion still under way count for nothing,
// and clearing consuming_ lets the next epoch ask at once instead of waiting for it. Dropping the
// client frees the sink for another one.
void OstrelCamera::stopFeeding() {
    feeding_ = false;
    consuming_ = false;
    ++generation_; // unsigned: wraps at 2^64
    client_.reset();
    setLatest(nullptr);
    if (readers_ == 0)
        cancelTimer();
}

// A cancelled source cannot be started again, so the pointer is cleared and the next startTask()
// builds a new timer. Calling this without a timer is harmless.
void OstrelCamera::cancelTimer() {
    if (timer_ == nullptr)
        return;
    dispatch_source_cancel(timer_);
    dispatch_release(timer_);
    timer_ = nullptr;
}

// Retains the new buffer before releasing the old one, so passing the buffer already stored cannot
// free it in between. Null just clears.
void OstrelCamera::setLatest(CVPixelBufferRef pixelBuffer) {
    if (pixelBuffer != nullptr)
        CVPixelBufferRetain(pixelBuffer);
    if (latest_ != nullptr)
        CVPixelBufferRelease(latest_);
    latest_ = pixelBuffer;
}

void OstrelCamera::consume() {
    if (!feeding_ || consuming_ || !client_)
        return;
    consuming_ = true;
    const std::uint64_t requestGeneration = generation_;
    inputStream_->consumeSampleBufferFromClient(
        client_, [weak = weak_from_this(), requestGeneration](
                     CMSampleBufferRef sampleBuffer, std::uint64_t sequenceNumber, bool moreWaiting) {
            auto self = weak.lock();
            if (!self)
                return;
            // The task owns the camera and one reference to the buffer until it has run.
            if (sampleBuffer != nullptr)
                CFRetain(sampleBuffer);
            dispatchAsync(self->queue_, [self, requestGeneration, sampleBuffer, sequenceNumber, moreWaiting] {
                self->consumed(requestGeneration, sampleBuffer, sequenceNumber, moreWaiting);
                if (sampleBuffer != nullptr)
                    CFRelease(sampleBuffer);
            });
        });
}

void OstrelCamera::consumed(std::uint64_t requestGeneration, CMSampleBufferRef sampleBuffer,
                            std::uint64_t sequenceNumber, bool moreWaiting) {
    // A completion of a feeding epoch that has ended changes nothing.
    if (requestGeneration != generation_)
        return;
    consuming_ = false;
    CVImageBufferRef image = sampleBuffer != nullptr ? CMSampleBufferGetImageBuffer(sampleBuffer) : nullptr;
    if (image != nullptr && isProgramFrame(image)) {
        setLatest(image);
        lastFrameAt_ = hostNow();
        inputStream_->notifyScheduledOutputChanged(sequenceNumber, hostTimeInNanoseconds(lastFrameAt_));
    }
    if (moreWaiting)
        consume();
}

void OstrelCamera::tick() {
    // The completion is queued behind this tick, so a frame requested here can be sent by a later
    // tick at the earliest.
    consume();
    // With the sink alone started, the sink is drained and nothing is sent.
    if (readers_ < 1)
        return;
    const CMTime now = hostNow();
    CFOwned<CVPixelBufferRef> black;
    if (CVPixelBufferRef frame = frameFor(now, black))
        send(frame, now);
}

CVPixelBufferRef OstrelCamera::frameFor(CMTime now, CFOwned<CVPixelBufferRef>& black) {
    // While feeding, a fresh frame that is gone (the sink restarted) sends
    // nothing rather than black.
    if (feeding_ && CMTimeGetSeconds(CMTimeSubtract(now, lastFrameAt_)) <= freshnessLimitSeconds)
        return latest_;
    if (CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool_, black.out()) != kCVReturnSuccess)
        return nullptr;
    // A buffer whose base address is not available goes out as the pool gave it.
    if (black.get() != nullptr && CVPixelBufferLockBaseAddress(black.get(), 0) == kCVReturnSuccess) {
        if (void* base = CVPixelBufferGetBaseAddress(black.get()))
            std::memset(base, 0, CVPixelBufferGetBytesPerRow(black.get()) * programVideoFormat.height);
        CVPixelBufferUnlockBaseAddress(black.get(), 0);
    }
    return black.get();
}

void OstrelCamera::send(CVPixelBufferRef frame, CMTime now) {
    const CMSampleTimingInfo timing{frameDuration, now, kCMTimeInvalid};
    CFOwned<CMSampleBufferRef> sampleBuffer;
    CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, frame, true, nullptr, nullptr, format_, &timing,
                                       sampleBuffer.out());
    if (sampleBuffer.get() == nullptr)
        return;
    outputStream_->sendSampleBuffer(sampleBuffer.get(), hostTimeInNanoseconds(now));
}

} // namespace ostrel::camera
