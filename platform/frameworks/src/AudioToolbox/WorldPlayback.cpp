#include "OutputPlayback.hpp"

#include <OstrelPlatform/AudioDevices.hpp>
#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/World.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::platform {
namespace {

class WorldPlayback final : public OutputPlayback {
public:
    ~WorldPlayback() override { stop(); }

    OSStatus start(const AURenderCallbackStruct& callback, AudioObjectID device) override {
        stopping_.store(false, std::memory_order_relaxed);
        renderer_ = std::thread(&WorldPlayback::render, this, callback, device, world().renderCycleFrames);
        return noErr;
    }

    void stop() override {
        if (!renderer_.joinable())
            return;
        {
            std::lock_guard lock(wakeMutex_);
            stopping_.store(true, std::memory_order_relaxed);
        }
        wake_.notify_all();
        renderer_.join();
    }

private:
    // The render thread. Buffers are made once before the first cycle; each
    // cycle waits for its deadline on the device clock, calls the callback
    // and hands the rendered frames to the device.
    void render(AURenderCallbackStruct callback, AudioObjectID device, std::uint32_t frames) {
        using namespace std::chrono;
        if (frames == 0)
            frames = 512;
        std::vector<float> samples(frames * 2);
        const auto period = nanoseconds(static_cast<std::int64_t>(frames * 1e9 / outputDeviceSampleRate));
        auto deadline = steady_clock::now();
        Float64 sampleTime = 0;
        for (std::uint64_t cycle = 0;; ++cycle) {
            {
                std::unique_lock lock(wakeMutex_);
                if (wake_.wait_until(lock, deadline,
                                     [&] { return stopping_.load(std::memory_order_relaxed); }))
                    return;
            }
            deadline += period;
            AudioBufferList list;
            list.mNumberBuffers = 1;
            list.mBuffers[0] =
                AudioBuffer{2, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()};
            AudioTimeStamp stamp{};
            stamp.mSampleTime = sampleTime;
            stamp.mHostTime = hostTimeNanoseconds();
            stamp.mRateScalar = 1.0;
            stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
            AudioUnitRenderActionFlags flags = 0;
            const OSStatus status =
                callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 0, frames, &list);
            // A failed cycle plays silence, as the hardware would.
            if (status != noErr)
                std::fill(samples.begin(), samples.end(), 0.0f);
            audioDeviceReceived(device, samples.data(), frames);
            sampleTime += frames;
        }
    }

    std::thread renderer_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    // Written under wakeMutex_; relaxed is enough inside the wait predicate.
    std::atomic<bool> stopping_{false};
};

} // namespace

std::unique_ptr<OutputPlayback> makeWorldPlayback() {
    return std::make_unique<WorldPlayback>();
}

} // namespace ostrel::platform
