// Writes a recording to its WAV file as it goes, on a thread of its own:
// takes the input's blocks off their queue, writes each at its place in the
// recording (frames that never came, a missed cycle or a block the queue had
// no room for, become silence there), and keeps the summary on the way. So
// neither the memory nor the time of the end grows with the recording's
// length, and the file is whole up to the last block written.
//
// Thread roles: the constructor, `start`, `finish` and `summary` on one
// thread (the main thread). The writer thread is the queue's consumer and
// calls the progress report and the summary's marker report; once `finish`
// has joined it, the main thread takes the queue's rest.
#pragma once

#include "InputBlockQueue.hpp"
#include "RecordingSummary.hpp"
#include "WavFile.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::tools {

class RecordingWriter {
public:
    // Called after each `progressFrames` frames written, with the frames
    // written and the first frame's input sample time.
    using ProgressReport = std::function<void(std::uint64_t framesWritten, double firstSampleTime)>;

    // Opens the file (throws std::runtime_error if it cannot be written).
    RecordingWriter(InputBlockQueue& blocks, const std::string& path, double sampleRate,
                    RecordingSummary::MarkerReport markers = {}, ProgressReport progress = {},
                    std::uint64_t progressFrames = 0, RecordingSummary::BeepReport beeps = {});
    // Stops the thread if `finish` was not called; what was written stays.
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    void start();
    // Once the input has stopped: writes what is still queued, silence up
    // to `frames` (the input's count; `firstSampleTime` its first frame's
    // input sample time), and closes the file. Throws what the writing threw.
    void finish(std::uint64_t frames, double firstSampleTime);

    // After finish.
    const RecordingSummary& summary() const { return *summary_; }
    std::uint64_t framesWritten() const { return file_.frames(); }

private:
    void run();
    void drain();
    void write(const InputBlockQueue::Block& block);
    void silence(std::uint64_t frames);
    void written(const float* frames, std::uint64_t count, std::uint64_t arrival);

    InputBlockQueue& blocks_;
    WavFile file_;
    const double sampleRate_;
    const RecordingSummary::MarkerReport markers_;
    const RecordingSummary::BeepReport beeps_;
    const ProgressReport progress_;
    const std::uint64_t progressFrames_;
    // Writer thread only, until it is joined.
    std::optional<RecordingSummary> summary_;
    std::uint64_t nextProgress_ = 0;
    std::vector<float> zeros_;
    std::exception_ptr error_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false; // under mutex_
    std::thread thread_;
};

} // namespace ostrel::tools
