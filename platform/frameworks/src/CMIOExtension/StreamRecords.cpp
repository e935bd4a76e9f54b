// What the testing API records of the streams: the samples a reading client
// received (with what its pixels hold) and what a stream sent or reported,
// kept to the latest keptRecords so a long run keeps flat memory.
#include "ClientsAndStreams.hpp"

#include <CoreVideo/CoreVideo.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace ostrel::platform::testing;

namespace ostrel::platform {
namespace {

// Records what reading clients receive and lets tests query or wait for it. A sample arrives
// through receive, which copies its timing and image properties, has the pixels inspected if
// asked, and then appends the record and wakes waiters. The query functions copy data out under
// the mutex of the connection or stream state, so callers hold snapshots. Waits compare running
// totals, which go on counting after old records are discarded.
void readPixels(CVPixelBufferRef pixels, ReceivedSample& sample) {
    // The base address may be read only between lock and unlock. If locking fails, the sample's
    // pixel fields are left untouched.
    if (CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess)
        return;
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    // Eight bytes per row is the minimum because the copy into leadingBytes takes eight from the
    // first row.
    if (base != nullptr && sample.height > 0 && sample.bytesPerRow >= 8) {
        sample.pixelsInspected = true;
        static const std::uint8_t zeros[65536] = {};
        // Rows longer than the zero block cannot be compared, so they are reported as not black.
        // With 4-byte pixels and no padding the limit is 16384 pixels a row.
        sample.black = sample.bytesPerRow <= sizeof zeros;
        // Compares whole rows including any padding, so a non-zero padding byte also makes the
        // image not black. The loop stops at the first such row.
        for (std::size_t row = 0; row < sample.height && sample.black; ++row)
            sample.black = std::memcmp(base + row * sample.bytesPerRow, zeros, sample.bytesPerRow) == 0;
        std::memcpy(&sample.leadingBytes, base, 8);
        // Assumes 4 bytes a pixel and leaves out row padding. With width 10, height 2 and 64 bytes
        // per row, rowPixels is 40 and the copy starts at 64 + 40 - 8 = 96, the last two pixels of
        // the last row.
        const std::size_t rowPixels = std::min(sample.bytesPerRow, sample.width * 4);
        if (rowPixels >= 8)
            std::memcpy(&sample.trailingBytes,
                        base + (sample.height - 1) * sample.bytesPerRow + rowPixels - 8, 8);
    }
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
}

} // namespace

void ExtensionConnection::receive(CMSampleBufferRef sampleBuffer, std::uint32_t discontinuity,
                                  std::uint64_t hostTimeInNanoseconds) {
    // The settings are read under one lock and the record is stored under a second, so the pixel
    // scan between them does not block other users of the connection. A setReading call made in
    // between affects later samples, not this one.
    bool keep, inspect;
    {
        std::lock_guard lock(mutex);
        keep = keepRecords;
        inspect = inspectPixels;
    }
    ReceivedSample sample;
    if (keep) {
        sample.hostTimeInNanoseconds = hostTimeInNanoseconds;
        sample.discontinuity = discontinuity;
        sample.presentationTime = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
        sample.duration = CMSampleBufferGetDuration(sampleBuffer);
        sample.decodeTime = CMSampleBufferGetDecodeTimeStamp(sampleBuffer);
        if (CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer)) {
            sample.pixelBuffer = image;
            sample.width = CVPixelBufferGetWidth(image);
            sample.height = CVPixelBufferGetHeight(image);
            sample.pixelFormat = CVPixelBufferGetPixelFormatType(image);
            sample.bytesPerRow = CVPixelBufferGetBytesPerRow(image);
            if (inspect)
                readPixels(image, sample);
        }
    }
    std::lock_guard lock(mutex);
    // Counted even when records are not kept, so waitForReceived works in both modes.
    ++receivedCount;
    if (keep) {
        received.push_back(sample);
        if (received.size() > keptRecords)
            received.pop_front();
    }
    changed.notify_all();
}

} // namespace ostrel::platform

namespace ostrel::platform::testing {
namespace {

bool waitFor(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, int timeoutMilliseconds,
             const std::function<bool()>& done) {
    // The predicate runs with the lock held. A condition that already holds returns at once, and
    // after a timeout the result is the predicate's final value.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), done);
}

} // namespace

std::vector<ReceivedSample> ExtensionClient::received() const {
    std::lock_guard lock(connection_->mutex);
    return {connection_->received.begin(), connection_->received.end()};
}

std::uint64_t ExtensionClient::receivedCount() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->receivedCount;
}

void ExtensionClient::clearReceived() {
    std::lock_guard lock(connection_->mutex);
    // Leaves receivedCount alone. After 10 samples and a clear, a test that wants 3 more has to
    // wait for a count of 13.
    connection_->received.clear();
}

bool ExtensionClient::waitForReceived(std::uint64_t count, int timeoutMilliseconds) const {
    std::unique_lock lock(connection_->mutex);
    return waitFor(connection_->changed, lock, timeoutMilliseconds,
                   [&] { return connection_->receivedCount >= count; });
}

void ExtensionClient::setReading(bool keepRecords, bool inspectPixels) {
    std::lock_guard lock(connection_->mutex);
    // inspectPixels has an effect only together with keepRecords, because receive looks at the
    // image just for samples it keeps.
    connection_->keepRecords = keepRecords;
    connection_->inspectPixels = inspectPixels;
}

std::vector<ScheduledOutputRecord> scheduledOutputs(const CMIOExtensionStream& stream) {
    auto& state = ExtensionConnection::stateOf(stream);
    std::lock_guard lock(state.mutex);
    return {state.scheduledOutputs.begin(), state.scheduledOutputs.end()};
}

bool waitForScheduledOutputs(const CMIOExtensionStream& stream, std::size_t count, int timeoutMilliseconds) {
    auto& state = ExtensionConnection::stateOf(stream);
    std::unique_lock lock(state.mutex);
    // Counts all reports since the stream's state was made, so count may exceed the number of
    // records still kept.
    return waitFor(state.changed, lock, timeoutMilliseconds,
                   [&] { return state.scheduledOutputCount >= count; });
}

std::uint64_t sentSampleBuffers(const CMIOExtensionStream& stream) {
    auto& state = ExtensionConnection::stateOf(stream);
    std::lock_guard lock(state.mutex);
    return state.sent;
}

} // namespace ostrel::platform::testing
