/*
 * Records audio pushes and renders to a text file without making the recording threads wait for
 * file output. Each kind of event has its own fixed-size ring; a background thread empties both
 * about every 50 ms, and a full ring counts a drop instead of blocking. Destruction stops that
 * thread, writes what is left and ends the file with the drop counts.
 */
#include "AudioTrace.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdlib>

namespace ostrel::relay {

std::unique_ptr<AudioTrace> AudioTrace::fromEnvironment() {
    const char* path = std::getenv("OSTREL_RELAY_AUDIO_TRACE");
    if (path == nullptr || *path == '\0')
        return nullptr;
    // Mode w empties an existing file, and e keeps the descriptor from being inherited by executed
    // programs. Failure to open gives null, the same as tracing switched off.
    std::FILE* file = std::fopen(path, "we");
    return file == nullptr ? nullptr : std::make_unique<AudioTrace>(file);
}

AudioTrace::AudioTrace(std::FILE* file) : file_(file), writer_([this] { writeLoop(); }) {}

AudioTrace::~AudioTrace() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // Joining first leaves this thread as the rings' sole reader; draining earlier could print
    // records twice.
    writer_.join();
    drain(pushes_, 'p');
    drain(renders_, 'r');
    std::fprintf(file_, "dropped %" PRIu64 " %" PRIu64 "\n", pushes_.dropped.load(std::memory_order_relaxed),
                 renders_.dropped.load(std::memory_order_relaxed));
    std::fclose(file_);
}

std::uint64_t AudioTrace::now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Expects one adding thread per ring, since written is loaded and stored in separate steps. The
// indexes keep growing and only the slot wraps: record capacity + 2 lands in slot 2.
void AudioTrace::RecordRing::add(const Record& record) {
    const std::uint64_t at = written.load(std::memory_order_relaxed);
    // The acquire pairs with the release in drain, so a slot is reused only after its old record
    // was printed.
    if (at - drained.load(std::memory_order_acquire) >= capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    records[at % capacity] = record;
    // Published after the copy, so drain cannot see the index before the record.
    written.store(at + 1, std::memory_order_release);
}

void AudioTrace::pushed(std::uint64_t writeIndex, std::uint64_t count, bool accepted) {
    // Accepting 512 frames at index 1024 gives the line "p <at> 1024 512 1"; the zeros fill fields
    // that only renders use.
    pushes_.add({now(), 0, 0, writeIndex, count, accepted ? 1u : 0u, 0});
}

void AudioTrace::rendered(double sampleTime, std::uint64_t hostTime, std::uint64_t readBefore,
                          std::uint64_t writeSeen, std::uint64_t readAfter, std::uint32_t frames) {
    renders_.add({now(), hostTime, sampleTime, readBefore, writeSeen, readAfter, frames});
}

void AudioTrace::writeLoop() {
    std::unique_lock lock(mutex_);
    // A timeout returns false and runs another round; stopping_ returns true and ends the loop,
    // leaving the remainder to the destructor.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) {
        // File output happens unlocked, so the destructor can set stopping_ meanwhile.
        lock.unlock();
        drain(pushes_, 'p');
        drain(renders_, 'r');
        std::fflush(file_);
        lock.lock();
    }
}

// Lines: "p <at> <writeIndex> <count> <accepted>" and
// "r <at> <hostTime> <sampleTime> <readBefore> <writeSeen> <readAfter> <frames>".
void AudioTrace::drain(RecordRing& ring, char kind) {
    // Read once, so records added during the loop wait for the next round and the loop stays
    // bounded.
    const std::uint64_t end = ring.written.load(std::memory_order_acquire);
    for (std::uint64_t at = ring.drained.load(std::memory_order_relaxed); at < end; ++at) {
        const Record& record = ring.records[at % RecordRing::capacity];
        if (kind == 'p')
            std::fprintf(file_, "p %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", record.at,
                         record.first, record.second, record.third);
        else
            std::fprintf(file_, "r %" PRIu64 " %" PRIu64 " %.1f %" PRIu64 " %" PRIu64 " %" PRIu64 " %u\n",
                         record.at, record.hostTime, record.sampleTime, record.first, record.second,
                         record.third, record.frames);
        // Frees each slot as soon as it is printed, not after the whole batch.
        ring.drained.store(at + 1, std::memory_order_release);
    }
}

} // namespace ostrel::relay
