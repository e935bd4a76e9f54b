#include "AudioStagingRing.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel::relay {
namespace {

// memcpy and memset want valid pointers even for zero bytes, and an empty
// run may sit at a null destination (a render call for zero frames).
void copyFrames(AudioFrame* destination, const AudioFrame* source, std::size_t count) {
    if (count != 0)
        std::memcpy(destination, source, count * sizeof(AudioFrame));
}

void silenceFrames(AudioFrame* destination, std::size_t count) {
    if (count != 0)
        std::memset(destination, 0, count * sizeof(AudioFrame));
}

} // namespace

bool AudioStagingRing::push(const AudioFrame* sourceFrames, std::size_t count) {
    if (count > capacity)
        return false;
    // Relaxed: only this thread stores writeIndex.
    const std::uint64_t write = writeIndex.load(std::memory_order_relaxed);
    // Acquire: the consumer has finished reading every slot below this index
    // before we overwrite any of them.
    const std::uint64_t read = readIndex.load(std::memory_order_acquire);
    if (write + count - read > capacity)
        return false;

    const std::size_t slot = static_cast<std::size_t>(write & slotMask);
    const std::size_t firstRun = std::min<std::size_t>(count, capacity - slot);
    copyFrames(&frames[slot], sourceFrames, firstRun);
    copyFrames(&frames[0], sourceFrames + firstRun, count - firstRun);

    // Release: the frames copied above are visible to a consumer that sees the new index.
    writeIndex.store(write + count, std::memory_order_release);
    return true;
}

void AudioStagingRing::pull(AudioFrame* destination, std::size_t count) {
    // Relaxed: only this thread stores readIndex.
    const std::uint64_t read = readIndex.load(std::memory_order_relaxed);
    // Acquire: every slot below this index has been written before we read it.
    const std::uint64_t write = writeIndex.load(std::memory_order_acquire);

    const std::uint64_t start = write - read > largestBacklog ? write - backlogAfterSkip : read;
    const std::size_t delivered = static_cast<std::size_t>(std::min<std::uint64_t>(write - start, count));

    const std::size_t slot = static_cast<std::size_t>(start & slotMask);
    const std::size_t firstRun = std::min<std::size_t>(delivered, capacity - slot);
    copyFrames(destination, &frames[slot], firstRun);
    copyFrames(destination + firstRun, &frames[0], delivered - firstRun);
    silenceFrames(destination + delivered, count - delivered);

    // Release: our reads of the slots are done before the producer may reuse them.
    readIndex.store(start + delivered, std::memory_order_release);
}

AudioStagingRing::Positions AudioStagingRing::positions() const {
    // Acquire on both: an observer on a third thread sees each index with the
    // slots it covers.
    return Positions{writeIndex.load(std::memory_order_acquire), readIndex.load(std::memory_order_acquire)};
}

} // namespace ostrel::relay
