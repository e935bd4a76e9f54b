#include "SnapshotWriter.hpp"

#include "PngWriter.hpp"

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

namespace ostrel::tools {
namespace {

// Low, but not idle: an idle-class thread could wait for ever on a busy
// machine, and every snapshot after the one it holds would be skipped.
constexpr int snapshotNiceness = 10;

} // namespace

SnapshotWriter::SnapshotWriter(Encoder encoder)
    : encoder_(encoder ? std::move(encoder) : Encoder(writePng)), thread_([this] { run(); }) {}

SnapshotWriter::~SnapshotWriter() {
    finish();
}

bool SnapshotWriter::write(const std::string& path, const FrameView& pixels) {
    Snapshot snapshot{path, {}, pixels.width, pixels.height};
    {
        const std::lock_guard lock(mutex_);
        // Only this thread adds to the queue, so it stays below the bound
        // until the copy below is queued.
        if (waiting_.size() >= maximumWaiting)
            return false;
        if (!spare_.empty()) {
            snapshot.pixels = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    snapshot.pixels.resize(pixels.pixelBytesPerRow() * pixels.height);
    for (std::size_t y = 0; y < pixels.height; ++y)
        std::memcpy(snapshot.pixels.data() + y * pixels.pixelBytesPerRow(), pixels.row(y),
                    pixels.pixelBytesPerRow());
    const std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(snapshot));
    changed_.notify_all();
    return true;
}

std::uint64_t SnapshotWriter::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        changed_.notify_all();
    }
    // The destructor calls finish again after an explicit call; the thread is then no longer
    // joinable.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    return written_;
}

void SnapshotWriter::run() {
    // Linux applies niceness per thread: this lowers only the writer.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), snapshotNiceness);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return finishing_ || !waiting_.empty(); });
        if (waiting_.empty())
            return;
        Snapshot snapshot = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        bool written = false;
        try {
            encoder_(snapshot.path,
                     FrameView{snapshot.pixels.data(), snapshot.width, snapshot.height, snapshot.width * 4});
            written = true;
        } catch (const std::exception& error) {
            std::cerr << "OstrelViewer: " << error.what() << "\n";
        }
        lock.lock();
        written_ += written ? 1 : 0;
        spare_.push_back(std::move(snapshot.pixels));
    }
}

} // namespace ostrel::tools
