/*
 * Moves blocks from the queue into the file and the summary, filling gaps with silence. The thread
 * in run() drains the queue at short intervals until finishing_ is set; finish() then joins it,
 * drains the rest itself, pads and closes. Every frame passes through written(), so file and
 * summary count the same frames. finishing_ is the only state the mutex guards; the rest changes
 * hands through the join.
 */
#include "RecordingWriter.hpp"

#include <algorithm>
#include <chrono>

namespace ostrel::tools {

namespace {

// How often the writer looks at the queue: a small part of what the queue
// holds, so that it never fills while the writer keeps up.
constexpr auto pollInterval = std::chrono::milliseconds(10);

} // namespace

RecordingWriter::RecordingWriter(InputBlockQueue& blocks, const std::string& path, double sampleRate,
                                 RecordingSummary::MarkerReport markers, ProgressReport progress,
                                 std::uint64_t progressFrames, RecordingSummary::BeepReport beeps)
    : blocks_(blocks), file_(path, blocks.channels(), sampleRate), sampleRate_(sampleRate),
      markers_(std::move(markers)), beeps_(std::move(beeps)), progress_(std::move(progress)),
      progressFrames_(progressFrames), nextProgress_(progressFrames),
      zeros_(std::size_t{blocks.slotFrames()} * blocks.channels(), 0.0f) {}

// A thread still joinable at destruction would end the program. An error the thread kept is
// dropped here.
RecordingWriter::~RecordingWriter() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
}

void RecordingWriter::start() {
    thread_ = std::thread([this] { run(); });
}

void RecordingWriter::finish(std::uint64_t frames, double firstSampleTime) {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    // Rethrown before anything more is written, so a failed recording is neither padded nor closed
    // by this call.
    if (error_)
        std::rethrow_exception(error_);
    drain();
    // Still empty only when no block ever came.
    if (!summary_)
        summary_.emplace(blocks_.channels(), sampleRate_, firstSampleTime, markers_, beeps_);
    if (file_.frames() < frames)
        silence(frames - file_.frames());
    file_.close();
}

void RecordingWriter::run() {
    try {
        std::unique_lock lock(mutex_);
        while (!finishing_) {
            // Unlocked while writing, so finish() need not wait for the disk to set the flag; the
            // predicate below sees a flag set meanwhile without sleeping.
            lock.unlock();
            drain();
            lock.lock();
            wake_.wait_for(lock, pollInterval, [&] { return finishing_; });
        }
    } catch (...) {
        error_ = std::current_exception();
    }
}

void RecordingWriter::drain() {
    while (const auto block = blocks_.front()) {
        write(*block);
        // Popped only after the write, which reads the samples through the block's pointer.
        blocks_.pop();
    }
}

void RecordingWriter::write(const InputBlockQueue::Block& block) {
    // Counts back to frame 0: a first block at position 512 with sample time 10512 gives 10000.
    if (!summary_)
        summary_.emplace(blocks_.channels(), sampleRate_, block.sampleTime - double(block.position), markers_,
                         beeps_);
    const std::uint64_t at = file_.frames();
    // A block can only overlap what was written if its input sample times
    // went back; the frames already in the file stay.
    if (block.position + block.frames <= at)
        return;
    if (block.position > at)
        silence(block.position - at);
    // With 1000 frames in the file, a block of 300 at 900 loses its first 100, while one at 1200
    // follows 200 silent frames.
    const std::uint64_t skip = at > block.position ? at - block.position : 0;
    written(block.samples + skip * blocks_.channels(), block.frames - skip, block.arrival);
}

void RecordingWriter::silence(std::uint64_t frames) {
    const std::uint64_t slot = blocks_.slotFrames();
    for (std::uint64_t left = frames; left > 0;) {
        // Goes out in pieces no longer than zeros_: 1200 frames with slots of 512 become 512, 512
        // and 176.
        const std::uint64_t count = std::min(left, slot);
        written(zeros_.data(), count, 0);
        left -= count;
    }
}

void RecordingWriter::written(const float* frames, std::uint64_t count, std::uint64_t arrival) {
    file_.append(frames, count);
    summary_->add(frames, count, arrival);
    if (progress_ && progressFrames_ > 0 && file_.frames() >= nextProgress_) {
        progress_(file_.frames(), summary_->firstSampleTime());
        // Moves to the next multiple beyond what is written, so a long write reports once: with a
        // step of 48000, reaching 100100 sets 144000.
        nextProgress_ = (file_.frames() / progressFrames_ + 1) * progressFrames_;
    }
}

} // namespace ostrel::tools
