#include <OstrelAudioServer/AudioServerError.hpp>
#include <OstrelAudioServer/MixLog.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel::platform::audioserver {

MixLog::MixLog(const std::filesystem::path& path) : slots_(slots) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr)
        throw AudioServerError("mix log " + path.string() + ": " + std::strerror(errno));
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    for (Slot& slot : slots_) {
        slot.written.resize(maxSamples);
        slot.sent.resize(maxSamples);
    }
    writer_ = std::thread([this] { writeLoop(); });
}

MixLog::~MixLog() {
    // Release: the writer sees the flag after its wake-up and drains once more.
    stopping_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    writer_.join();
    std::fclose(file_);
    ::close(wake_);
}

void MixLog::record(Float64 outputSampleTime, const Float32* written, const Float32* sent, UInt32 frames,
                    UInt32 channels) {
    const std::uint64_t at = written_.load(std::memory_order_relaxed);
    // Acquire: the writer is done with a slot before it is reused.
    if (at - read_.load(std::memory_order_acquire) >= slots) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Slot& slot = slots_[at % slots];
    const std::size_t count = std::min<std::size_t>(std::size_t{frames} * channels, maxSamples);
    slot.sampleTime = outputSampleTime;
    slot.channels = channels;
    slot.frames = channels == 0 ? 0 : static_cast<UInt32>(count / channels);
    std::memcpy(slot.written.data(), written, count * sizeof(Float32));
    std::memcpy(slot.sent.data(), sent, count * sizeof(Float32));
    // Release: the slot is complete before the writer may take it.
    written_.store(at + 1, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(wake_, &one, sizeof one);
}

void MixLog::writeLoop() {
    for (;;) {
        std::uint64_t count = 0;
        const ssize_t got = ::read(wake_, &count, sizeof count);
        if (got < 0 && errno == EINTR)
            continue;
        drain();
        if (stopping_.load(std::memory_order_acquire) || got <= 0) {
            drain();
            return;
        }
    }
}

void MixLog::drain() {
    std::uint64_t at = read_.load(std::memory_order_relaxed);
    // Acquire: pairs with the I/O thread's publication of each slot.
    const std::uint64_t end = written_.load(std::memory_order_acquire);
    for (; at < end; ++at) {
        const Slot& slot = slots_[at % slots];
        std::fwrite(&slot.sampleTime, sizeof slot.sampleTime, 1, file_);
        std::fwrite(&slot.frames, sizeof slot.frames, 1, file_);
        std::fwrite(&slot.channels, sizeof slot.channels, 1, file_);
        std::fwrite(slot.written.data(), sizeof(Float32), std::size_t{slot.frames} * slot.channels, file_);
        std::fwrite(slot.sent.data(), sizeof(Float32), std::size_t{slot.frames} * slot.channels, file_);
        // Release: the slot was read before the I/O thread may refill it.
        read_.store(at + 1, std::memory_order_release);
    }
    std::fflush(file_);
}

} // namespace ostrel::platform::audioserver
