// Reads a camera's source stream through CoreMediaIO's hardware interface, as
// a conferencing application does: finds the device by name, copies the
// source stream's buffer queue, starts the stream, and takes every sample
// buffer the platform adds to the queue.
//
// Threads: open, isOpen, stillPresent, close and waitForSample from the
// viewer's main thread, wake from any thread; queueAltered runs on the
// platform's thread that announces new sample buffers.
#pragma once

#include "SampleInbox.hpp"

#include <CoreMediaIO/CMIOHardware.h>

#include <chrono>
#include <optional>
#include <string>

namespace ostrel::tools {

class CameraReader {
public:
    explicit CameraReader(std::string deviceName);
    ~CameraReader();
    CameraReader(const CameraReader&) = delete;
    CameraReader& operator=(const CameraReader&) = delete;

    // Finds the device, copies its source stream's queue and starts the
    // stream. Nothing on success, else the text of the step that failed.
    std::optional<std::string> open();
    bool isOpen() { return inbox.attached(); }
    // True while the opened device is still listed under its name and still
    // has the opened source stream.
    bool stillPresent() const;
    // Stops the stream and releases the queue and every sample not taken.
    void close();

    // The next sample delivered (see SampleInbox::waitForSample).
    std::optional<PendingSample> waitForSample(std::chrono::steady_clock::time_point deadline) {
        return inbox.waitForSample(deadline);
    }
    void wake() { inbox.wake(); }

private:
    static void queueAltered(CMIOStreamID stream, void* token, void* refCon);

    const std::string deviceName;
    CMIODeviceID device = kCMIOObjectUnknown;
    CMIOStreamID stream = kCMIOObjectUnknown;
    bool started = false;
    // Outlives every announcement: the reader lives until the process ends
    // its run, after the stream was stopped and the queue released.
    SampleInbox inbox;
};

// The device named `name` among the platform's devices, or unknown.
CMIODeviceID findDeviceNamed(const std::string& name);
// The device's first input-scope (source) stream, or unknown.
CMIOStreamID sourceStreamOf(CMIODeviceID device);

} // namespace ostrel::tools
