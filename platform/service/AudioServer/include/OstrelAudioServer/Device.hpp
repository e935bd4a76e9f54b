// One device of a loaded plug-in as the audio server runs it: its clients,
// the starting and stopping of their I/O, and the device's I/O cycles. In
// each cycle the server serves the input stream to every recording client,
// calls every client's I/O procedure, mixes what the playing clients produced
// and hands the mix to the device's output stream, all through the driver
// reference. Cycles run at the device's clock: on the platform's virtual
// clock (fired by advancing it) when it is virtual, else on a real-time
// thread of the server.
#pragma once

#include <OstrelAudioServer/MixLog.hpp>
#include <OstrelAudioServer/PlugIn.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::platform::audioserver {

// What a client's I/O procedure sees in one cycle. Sample times are the
// device's; buffers are interleaved 32-bit float in the streams' formats.
struct IOCycle {
    UInt64 counter = 0;
    UInt32 frames = 0;
    UInt64 hostTime = 0;
    Float64 inputSampleTime = 0;
    Float64 outputSampleTime = 0;
    const Float32* input = nullptr; // recording clients: what the device delivered
    Float32* output = nullptr;      // playing clients: zeroed, to be filled
    UInt32 inputChannels = 0;
    UInt32 outputChannels = 0;
    Float64 hostTicksPerFrame = 0;
};
using IOProc = std::function<void(const IOCycle&)>;

struct ClientOptions {
    pid_t processID = 0;
    std::string bundleID{};
    bool records = false; // reads the input stream
    bool plays = false;   // writes into the output stream
    // Runs on the device's I/O thread (or the thread advancing the virtual
    // clock); it must not call back into the server.
    IOProc ioProc{};
};

// Public calls are thread-safe.
class Device final {
public:
    // `mixLog`, if given, records every mix this device writes; it outlives the device.
    Device(PlugIn& plugIn, AudioObjectID objectID, UInt32 bufferFrameSize, MixLog* mixLog = nullptr);
    ~Device(); // stops I/O and removes the clients
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    PlugIn& plugIn() const { return plugIn_; }
    AudioObjectID objectID() const { return objectID_; }
    const std::string& uid() const { return uid_; }
    Float64 sampleRate() const { return sampleRate_; }
    UInt32 bufferFrameSize() const { return bufferFrameSize_; }
    AudioObjectID inputStream() const;
    AudioObjectID outputStream() const;
    UInt32 inputChannels() const;
    UInt32 outputChannels() const;

    // Each throws AudioServerError when the driver refuses.
    UInt32 addClient(ClientOptions options);
    void removeClient(UInt32 clientID);
    void startIO(UInt32 clientID);
    void stopIO(UInt32 clientID);

    bool running() const;
    UInt64 cyclesRun() const { return cycles_.load(std::memory_order_acquire); }
    // Failed driver calls during cycles (each is also logged).
    UInt64 ioErrors() const { return ioErrors_.load(std::memory_order_acquire); }

    // Applies a configuration change the device asked for, with its I/O paused.
    OSStatus performConfigurationChange(UInt64 action, void* info);

private:
    struct Client {
        UInt32 id = 0;
        ClientOptions options;
        bool started = false;
        std::vector<Float32> input;
        std::vector<Float32> output;
    };
    struct StreamInfo {
        AudioObjectID id = kAudioObjectUnknown;
        UInt32 channels = 0;
    };
    struct Operations {
        bool readInput = false, processInput = false, processOutput = false, processMix = false,
             writeMix = false;
    };

    void readStreams();
    AudioServerPlugInClientInfo clientInfo(const Client& client, CFStringRef bundleID) const;
    void beginRunningLocked();
    void endRunning(std::unique_lock<std::mutex>& lock);
    // One I/O cycle, in the steps the server takes: read the input stream
    // for every recording client, call every client's I/O procedure, mix
    // what the players produced into the output stream, then follow the
    // device's clock to the next cycle.
    void runCycleLocked();
    AudioServerPlugInIOCycleInfo cycleInfoLocked() const;
    void readInputLocked(const AudioServerPlugInIOCycleInfo& info);
    void callIOProcsLocked(const AudioServerPlugInIOCycleInfo& info);
    void mixAndWriteOutputLocked(const AudioServerPlugInIOCycleInfo& info);
    void followClockLocked();
    UInt64 cycleHostTimeLocked(UInt64 cycle) const;
    void ioOperation(UInt32 operation, AudioObjectID stream, UInt32 clientID,
                     const AudioServerPlugInIOCycleInfo& info, void* buffer);
    void realTimeLoop();

    // Fired by the platform's virtual clock.
    class VirtualClockScheduler;
    friend class VirtualClockScheduler;
    void fireDue(std::uint64_t now);

    PlugIn& plugIn_;
    const AudioObjectID objectID_;
    const UInt32 bufferFrameSize_;
    MixLog* const mixLog_;
    std::string uid_;
    Float64 sampleRate_ = 0;

    mutable std::mutex mutex_;
    StreamInfo input_, output_;
    std::map<UInt32, Client> clients_;
    UInt32 startedClients_ = 0;
    Operations operations_;
    std::vector<Float32> mix_;
    // The players' sum before process-mix, for the mix log.
    std::vector<Float32> sent_;
    // The device's clock as its latest zero time stamp gave it.
    Float64 zeroSampleTime_ = 0;
    UInt64 zeroHostTime_ = 0;
    UInt64 cycle_ = 0;
    bool virtualRunning_ = false;
    std::unique_ptr<VirtualClockScheduler> scheduler_;
    std::thread ioThread_;
    std::condition_variable wake_;
    bool stopRequested_ = false;

    // Read without the lock by the virtual clock; acquire/release with the
    // cycle state written under the lock.
    std::atomic<std::uint64_t> deadline_{UINT64_MAX};
    std::atomic<UInt64> cycles_{0};
    std::atomic<UInt64> ioErrors_{0};
};

} // namespace ostrel::platform::audioserver
