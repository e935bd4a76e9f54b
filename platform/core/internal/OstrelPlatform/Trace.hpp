// A trace of device events for a parent process to read: what a child
// started and released, and in which order; and the frame path's timing
// marks, which a benchmark reads to split a frame's latency by stage.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::platform {

// Appends one line naming a device event (a stream started, an output unit
// disposed ...) to the file that the OSTREL_PLATFORM_TRACE setting names, at
// once and unbuffered. Does nothing without the setting. Any thread.
void traceEvent(std::string_view event);

// Where a frame was seen on its way through the machine's processes.
enum class TraceMark : std::uint32_t {
    surfaceMade = 1, // a pool made a new shared buffer; value: nanoseconds it took
    sampleLent,      // a sample's surface described for another process; value: its presentation time
    sampleArrived,   // a sample from another process taken in; value: its presentation time
    surfaceMapped,   // a lent surface mapped for the first time here; value: nanoseconds it took
    surfaceReused,   // a lent surface found mapped already
    handedOver,      // the service passed a feeder's sample on to the extension
    forwarded,       // the service passed an extension's sample on to its readers
};

// One timing mark at the host time now, for the surface (its identity) it
// concerns. With the setting OSTREL_PLATFORM_TRACE_MARKS=<folder>, each
// process keeps its marks in "<folder>/marks-<pid>", a file made and mapped
// in full when the process loads the platform, so a mark is a few stores
// into shared memory: no allocation, lock or system call, fit for the
// real-time paths. A full file keeps its first marks. Any thread.
void traceMark(TraceMark mark, std::uint64_t surface, std::int64_t value = 0);

} // namespace ostrel::platform
