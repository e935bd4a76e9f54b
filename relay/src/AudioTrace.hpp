// A record of the bridge's audio timeline for measuring where its delay goes:
// each push into the staging ring (when, how far the ring's write index got)
// and each render (when it ran, the ring's indexes before and after its pull,
// the output time stamp the unit gave it). Off unless the setting
// OSTREL_RELAY_AUDIO_TRACE names a file; the bridge's reports do not change
// either way.
//
// Threads: pushed() on the main thread only (the ring's producer), rendered()
// on the render thread only (its consumer); each fills a preallocated
// single-producer record ring of its own, which a writer thread of the trace
// drains to the file every few tens of milliseconds. rendered() is real-time
// safe: a monotonic clock read (no kernel entry), a copy and a release store;
// a full record ring drops the record and counts it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::relay {

class AudioTrace {
public:
    // The trace that OSTREL_RELAY_AUDIO_TRACE asks for, or null without the
    // setting (or when its file cannot be opened: measuring is never a
    // reason for the run to fail).
    static std::unique_ptr<AudioTrace> fromEnvironment();
    explicit AudioTrace(std::FILE* file);
    // Writes what is left, with the count of records dropped, and closes the file.
    ~AudioTrace();
    AudioTrace(const AudioTrace&) = delete;
    AudioTrace& operator=(const AudioTrace&) = delete;

    // Main thread: a push of `count` frames, accepted or refused, after which
    // the ring's write index is `writeIndex`.
    void pushed(std::uint64_t writeIndex, std::uint64_t count, bool accepted);
    // Render thread: a pull of `frames` frames that found the ring at
    // `readBefore`/`writeSeen` and left its read index at `readAfter`, for
    // the output whose time stamp is `sampleTime`/`hostTime`.
    void rendered(double sampleTime, std::uint64_t hostTime, std::uint64_t readBefore,
                  std::uint64_t writeSeen, std::uint64_t readAfter, std::uint32_t frames);

    // The monotonic clock in nanoseconds, the platform's host time here.
    static std::uint64_t now();

private:
    struct Record {
        std::uint64_t at;
        std::uint64_t hostTime;
        double sampleTime;
        std::uint64_t first;  // push: write index after; render: read index before
        std::uint64_t second; // push: count; render: write index seen
        std::uint64_t third;  // push: accepted; render: read index after
        std::uint32_t frames;
    };
    // One producer (its thread role above) and the writer as consumer.
    struct RecordRing {
        static constexpr std::uint64_t capacity = 8192;
        std::array<Record, capacity> records{};
        // Release by the producer after the record; acquire by the writer.
        std::atomic<std::uint64_t> written{0};
        // Release by the writer after copying out; acquire by the producer.
        std::atomic<std::uint64_t> drained{0};
        // Relaxed: a statistic, read once at the end.
        std::atomic<std::uint64_t> dropped{0};
        void add(const Record& record);
    };

    void writeLoop();
    void drain(RecordRing& ring, char kind);

    std::FILE* file_;
    RecordRing pushes_;
    RecordRing renders_;
    std::mutex mutex_; // the writer's wait only; never taken by a producer
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace ostrel::relay
