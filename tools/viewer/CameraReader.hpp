// Reads a camera's source stream through CoreMediaIO's hardware interface, as
// a conferencing application does: finds the device by name, copies the
// source stream's buffer queue, starts the stream, and takes every sample
// buffer the platform adds to the queue.
//
// Threads: open, stillPresent, close, waitForSample and wake from the
// viewer's main thread (wake also from any other thread); queueAltered runs
// on the platform's thread that announces new sample buffers.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::tools {

// A sample buffer with the host time at which the platform handed it over.
// The viewer owns one reference on the sample.
struct PendingSample {
    CMSampleBufferRef sample = nullptr;
    std::int64_t deliveryTime = 0;
};

class CameraReader {
public:
    explicit CameraReader(std::string deviceName);
    ~CameraReader();
    CameraReader(const CameraReader&) = delete;
    CameraReader& operator=(const CameraReader&) = delete;

    // Finds the device, copies its source stream's queue and starts the
    // stream. Nothing on success, else the text of the step that failed.
    std::optional<std::string> open();
    bool isOpen() const { return queue != nullptr; }
    // True while the opened device is still listed under its name and still
    // has the opened source stream.
    bool stillPresent() const;
    // Stops the stream and releases the queue and every sample not taken.
    void close();

    // The next sample delivered, or nothing once the deadline has passed or
    // wake was called.
    std::optional<PendingSample> waitForSample(std::chrono::steady_clock::time_point deadline);
    void wake();

private:
    static void queueAltered(CMIOStreamID stream, void* token, void* refCon);
    void takeWaitingSamples();
    void releasePending();

    const std::string deviceName;
    CMIODeviceID device = kCMIOObjectUnknown;
    CMIOStreamID stream = kCMIOObjectUnknown;
    bool started = false;

    std::mutex mutex;
    std::condition_variable delivered;
    // Guarded by mutex: the platform's thread drains it while the main
    // thread may release it.
    CMSimpleQueueRef queue = nullptr;
    std::deque<PendingSample> pending; // guarded by mutex
    bool woken = false;                // guarded by mutex
};

// The device named `name` among the platform's devices, or unknown.
CMIODeviceID findDeviceNamed(const std::string& name);
// The device's first input-scope (source) stream, or unknown.
CMIOStreamID sourceStreamOf(CMIODeviceID device);

} // namespace ostrel::tools
