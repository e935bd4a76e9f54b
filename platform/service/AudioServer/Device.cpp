/*
 * Runs the I/O of one plug-in device for its clients, in cycles of bufferFrameSize_ frames. The
 * first client to start sets the cycles going and the last to stop ends them. In between, either
 * the virtual clock or a thread of the device fires a cycle when deadline_ is reached. A cycle
 * reads input, calls the clients' I/O procedures, mixes what they play and hands the mix to the
 * plug-in, whose clock then places the next deadline. mutex_ guards clients, streams and buffers
 * and is held throughout a cycle; methods ending in Locked expect the caller to hold it.
 */
#include <OstrelAudioServer/Device.hpp>

#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/RealTimeThread.hpp>
#include <OstrelPlatform/StatusText.hpp>
#include <OstrelPlatform/SystemLog.hpp>

#include <algorithm>
#include <chrono>

namespace ostrel::platform::audioserver {

namespace {

constexpr AudioObjectPropertyAddress
address(AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Shared by the devices of the process. Counting starts at 1 because this code passes client ID 0
// for operations that belong to the device as a whole, such as the cycle and the mix.
std::atomic<UInt32> nextClientID{1};

} // namespace

// Lets the virtual clock fire the device's cycles at their exact deadlines.
class Device::VirtualClockScheduler final : public VirtualTimeScheduler {
public:
    explicit VirtualClockScheduler(Device& device) : device_(device) {}
    // Called with the clock's own lock held: reads only the atomic deadline.
    std::uint64_t nextDeadline() override { return device_.deadline_.load(std::memory_order_acquire); }
    void fireDue(std::uint64_t now) override { device_.fireDue(now); }

private:
    Device& device_;
};

Device::Device(PlugIn& plugIn, AudioObjectID objectID, UInt32 bufferFrameSize, MixLog* mixLog)
    : plugIn_(plugIn), objectID_(objectID), bufferFrameSize_(bufferFrameSize), mixLog_(mixLog),
      scheduler_(std::make_unique<VirtualClockScheduler>(*this)) {
    uid_ = plugIn_.getString(objectID_, address(kAudioDevicePropertyDeviceUID));
    sampleRate_ = plugIn_.get<Float64>(objectID_, address(kAudioDevicePropertyNominalSampleRate));
    // Written as a negation so that NaN is refused along with zero and negative rates; the rate is
    // a divisor in the deadline arithmetic.
    if (!(sampleRate_ > 0))
        throw AudioServerError("device " + uid_ + ": no nominal sample rate");
    readStreams();
}

Device::~Device() {
    // The IDs are copied first because removeClient takes mutex_ itself and erases from clients_,
    // which would deadlock or invalidate a loop over the map.
    std::vector<UInt32> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, client] : clients_)
            ids.push_back(id);
    }
    for (UInt32 id : ids) {
        // An exception leaving a destructor would end the process, so a plug-in's error is logged
        // and the next client still gets its turn.
        try {
            removeClient(id);
        } catch (const AudioServerError& error) {
            writeSystemLog("AudioServer", error.what());
        }
    }
}

// Takes the first stream of each direction and sizes the buffers to match; a direction without
// streams keeps StreamInfo's defaults. The plug-in is asked before mutex_ is taken, so the caller
// must not hold it. With 512 frames and 2 output channels, mix_, sent_ and each client's output
// get 1024 interleaved samples.
void Device::readStreams() {
    auto first = [&](AudioObjectPropertyScope scope) {
        StreamInfo info;
        const auto ids =
            plugIn_.getArray<AudioObjectID>(objectID_, address(kAudioDevicePropertyStreams, scope));
        if (!ids.empty()) {
            info.id = ids.front();
            info.channels =
                plugIn_.get<AudioStreamBasicDescription>(info.id, address(kAudioStreamPropertyVirtualFormat))
                    .mChannelsPerFrame;
        }
        return info;
    };
    const StreamInfo input = first(kAudioObjectPropertyScopeInput);
    const StreamInfo output = first(kAudioObjectPropertyScopeOutput);
    std::lock_guard lock(mutex_);
    input_ = input;
    output_ = output;
    mix_.assign(std::size_t{bufferFrameSize_} * output_.channels, 0.0f);
    sent_.assign(mix_.size(), 0.0f);
    for (auto& [id, client] : clients_) {
        client.input.assign(std::size_t{bufferFrameSize_} * input_.channels, 0.0f);
        client.output.assign(std::size_t{bufferFrameSize_} * output_.channels, 0.0f);
    }
}

// The stream getters lock because readStreams can replace input_ and output_ after a configuration
// change on another thread.
AudioObjectID Device::inputStream() const {
    std::lock_guard lock(mutex_);
    return input_.id;
}

AudioObjectID Device::outputStream() const {
    std::lock_guard lock(mutex_);
    return output_.id;
}

UInt32 Device::inputChannels() const {
    std::lock_guard lock(mutex_);
    return input_.channels;
}

UInt32 Device::outputChannels() const {
    std::lock_guard lock(mutex_);
    return output_.channels;
}

// The result only borrows bundleID, so the caller must keep the string alive until the plug-in
// call returns.
AudioServerPlugInClientInfo Device::clientInfo(const Client& client, CFStringRef bundleID) const {
    // Every client of this server runs on the server's own machine, so its
    // samples are in the machine's byte order; a plug-in reads the flag as
    // given (libASPL's ClientInfo takes false for unset).
    return AudioServerPlugInClientInfo{.mClientID = client.id,
                                       .mProcessID = client.options.processID,
                                       .mIsNativeEndian = true,
                                       .mBundleID = bundleID};
}

// The plug-in hears of the client before clients_ does, and without mutex_ held. If it refuses,
// nothing is left to undo here except an ID that is not used again.
UInt32 Device::addClient(ClientOptions options) {
    Client client;
    client.id = nextClientID.fetch_add(1, std::memory_order_relaxed);
    client.options = std::move(options);
    CFStringRef bundleID =
        CFStringCreateWithCString(nullptr, client.options.bundleID.c_str(), kCFStringEncodingUTF8);
    const AudioServerPlugInClientInfo info = clientInfo(client, bundleID);
    const OSStatus status = (*plugIn_.driver())->AddDeviceClient(plugIn_.driver(), objectID_, &info);
    // Creating the string can fail, for instance on bytes that are not valid UTF-8, and CFRelease
    // must not be given null.
    if (bundleID != nullptr)
        CFRelease(bundleID);
    if (status != kAudioHardwareNoError)
        throw AudioServerError("device " + uid_ + ": add client", status);
    // Sizing the buffers and inserting the client happen under one lock, so readStreams either
    // runs before and is reflected in these sizes, or runs after and resizes this client with the
    // others.
    std::lock_guard lock(mutex_);
    client.input.assign(std::size_t{bufferFrameSize_} * input_.channels, 0.0f);
    client.output.assign(std::size_t{bufferFrameSize_} * output_.channels, 0.0f);
    const UInt32 id = client.id;
    clients_.emplace(id, std::move(client));
    return id;
}

// An unknown ID throws. The lock is dropped before stopIO, which takes it again, so the client is
// looked up a second time: another thread may have removed it in the gap, and then there is
// nothing left to do.
void Device::removeClient(UInt32 clientID) {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        auto found = clients_.find(clientID);
        if (found == clients_.end())
            throw AudioServerError("device " + uid_ + ": no client " + std::to_string(clientID));
        started = found->second.started;
    }
    // The server stops a client's I/O before it lets the client go.
    if (started)
        stopIO(clientID);
    std::unique_lock lock(mutex_);
    auto found = clients_.find(clientID);
    if (found == clients_.end())
        return;
    // The client leaves the map before the plug-in is told, so it is gone from the device even
    // when RemoveDeviceClient fails and this method throws.
    Client client = std::move(found->second);
    clients_.erase(found);
    lock.unlock();
    const AudioServerPlugInClientInfo info = clientInfo(client, nullptr);
    const OSStatus status = (*plugIn_.driver())->RemoveDeviceClient(plugIn_.driver(), objectID_, &info);
    if (status != kAudioHardwareNoError)
        throw AudioServerError("device " + uid_ + ": remove client", status);
}

// Starting a started client does nothing. The plug-in's StartIO runs with mutex_ held, so no cycle
// runs during it, and the client is marked started only once the plug-in has agreed.
void Device::startIO(UInt32 clientID) {
    std::unique_lock lock(mutex_);
    auto found = clients_.find(clientID);
    if (found == clients_.end())
        throw AudioServerError("device " + uid_ + ": no client " + std::to_string(clientID));
    if (found->second.started)
        return;
    const OSStatus status = (*plugIn_.driver())->StartIO(plugIn_.driver(), objectID_, clientID);
    if (status != kAudioHardwareNoError)
        throw AudioServerError("device " + uid_ + ": start I/O", status);
    found->second.started = true;
    // Only the step from 0 to 1 sets the cycles going; a later client simply takes part from the
    // next cycle on.
    if (startedClients_++ == 0)
        beginRunningLocked();
}

void Device::stopIO(UInt32 clientID) {
    std::unique_lock lock(mutex_);
    auto found = clients_.find(clientID);
    if (found == clients_.end())
        throw AudioServerError("device " + uid_ + ": no client " + std::to_string(clientID));
    if (!found->second.started)
        return;
    // Cleared before the plug-in is told, so cycles already pass over this client by the time
    // StopIO is called. Other started clients keep the device running.
    found->second.started = false;
    const bool last = --startedClients_ == 0;
    if (last)
        endRunning(lock); // no cycle may run once the device's I/O has stopped
    const OSStatus status = (*plugIn_.driver())->StopIO(plugIn_.driver(), objectID_, clientID);
    if (status != kAudioHardwareNoError)
        throw AudioServerError("device " + uid_ + ": stop I/O", status);
}

bool Device::running() const {
    std::lock_guard lock(mutex_);
    return startedClients_ > 0;
}

// Asks the plug-in which operations it wants, anchors the clock and starts whatever fires the
// cycles. The answers hold for the whole run and are asked again when the device next starts from
// idle.
void Device::beginRunningLocked() {
    auto& driver = *plugIn_.driver();
    auto ask = [&](UInt32 operation) {
        Boolean willDo = 0, inPlace = 0;
        const OSStatus status =
            driver->WillDoIOOperation(plugIn_.driver(), objectID_, 0, operation, &willDo, &inPlace);
        // A plug-in that fails to answer counts as not wanting the operation.
        return status == kAudioHardwareNoError && willDo != 0;
    };
    operations_.readInput = ask(kAudioServerPlugInIOOperationReadInput);
    operations_.processInput = ask(kAudioServerPlugInIOOperationProcessInput);
    operations_.processOutput = ask(kAudioServerPlugInIOOperationProcessOutput);
    operations_.processMix = ask(kAudioServerPlugInIOOperationProcessMix);
    operations_.writeMix = ask(kAudioServerPlugInIOOperationWriteMix);

    UInt64 seed = 0;
    const OSStatus status =
        driver->GetZeroTimeStamp(plugIn_.driver(), objectID_, 0, &zeroSampleTime_, &zeroHostTime_, &seed);
    if (status != kAudioHardwareNoError)
        throw AudioServerError("device " + uid_ + ": zero time stamp", status);
    // The first cycle is the one at sample time 0 of the new run.
    cycle_ = 0;
    // Stored before the scheduler is registered or the thread started, since both read it to learn
    // when the first cycle is due.
    deadline_.store(cycleHostTimeLocked(0), std::memory_order_release);
    // Registration happens with mutex_ held; nextDeadline can still answer then because it needs
    // only the atomic. The real thread, by contrast, blocks on mutex_ until startIO lets go of it.
    if (clockIsVirtual()) {
        virtualRunning_ = true;
        addVirtualTimeScheduler(scheduler_.get());
    } else {
        stopRequested_ = false;
        ioThread_ = std::thread([this] { realTimeLoop(); });
    }
}

// Returns with the lock held again, but gives it up while joining, because the thread needs mutex_
// to wake from its wait and leave. Callers must not rely on iterators or state read before the
// call.
void Device::endRunning(std::unique_lock<std::mutex>& lock) {
    // The largest value stands for no cycle due, so a scheduler asked from now on has nothing to
    // fire.
    deadline_.store(UINT64_MAX, std::memory_order_release);
    if (virtualRunning_) {
        virtualRunning_ = false;
        removeVirtualTimeScheduler(scheduler_.get());
    }
    if (ioThread_.joinable()) {
        stopRequested_ = true;
        wake_.notify_all();
        // Moved to a local so that ioThread_ is no longer joinable while the lock is released, and
        // only this call joins the thread.
        std::thread thread = std::move(ioThread_);
        lock.unlock();
        thread.join();
        lock.lock();
    }
}

UInt64 Device::cycleHostTimeLocked(UInt64 cycle) const {
    // From the latest zero time stamp at the device's nominal rate; host time
    // is in nanoseconds.
    const Float64 frames = static_cast<Float64>(cycle) * bufferFrameSize_ - zeroSampleTime_;
    const Float64 offset = frames * 1e9 / sampleRate_;
    // The two signs are handled apart because converting a negative floating-point number to an
    // unsigned integer is undefined. With 480 frames at 48000 Hz and the anchor at sample 0, cycle
    // 3 lies 1440 frames, or 30000000 ns, after zeroHostTime_. With the anchor at sample 4800 it
    // lies 3360 frames, or 70000000 ns, before it.
    return offset <= 0 ? zeroHostTime_ - static_cast<UInt64>(-offset)
                       : zeroHostTime_ + static_cast<UInt64>(offset);
}

// Brackets one operation with its begin and end calls. A failed begin skips the rest; a failed
// operation is still ended, and its own error is the one reported. Errors are counted and logged
// rather than thrown, so the cycle carries on.
void Device::ioOperation(UInt32 operation, AudioObjectID stream, UInt32 clientID,
                         const AudioServerPlugInIOCycleInfo& info, void* buffer) {
    auto& driver = *plugIn_.driver();
    OSStatus status =
        driver->BeginIOOperation(plugIn_.driver(), objectID_, clientID, operation, bufferFrameSize_, &info);
    if (status == kAudioHardwareNoError) {
        status = driver->DoIOOperation(plugIn_.driver(), objectID_, stream, clientID, operation,
                                       bufferFrameSize_, &info, buffer, nullptr);
        const OSStatus end =
            driver->EndIOOperation(plugIn_.driver(), objectID_, clientID, operation, bufferFrameSize_, &info);
        if (status == kAudioHardwareNoError)
            status = end;
    }
    if (status != kAudioHardwareNoError) {
        ioErrors_.fetch_add(1, std::memory_order_acq_rel);
        writeSystemLog("AudioServer", "device " + uid_ + ": I/O operation " + std::to_string(operation) +
                                          " failed: " + ostrel::platform::statusText(status));
    }
}

// Must be called before followClockLocked advances cycle_. With 512 frames, cycle 4 has current
// sample time 2048, input time 1536 and output time 2560; in cycle 0 the input time is -512.
AudioServerPlugInIOCycleInfo Device::cycleInfoLocked() const {
    const UInt64 hostTime = cycleHostTimeLocked(cycle_);
    const Float64 now = static_cast<Float64>(cycle_) * bufferFrameSize_;
    auto stamp = [&](Float64 sampleTime) {
        AudioTimeStamp time{};
        time.mSampleTime = sampleTime;
        time.mHostTime = hostTime;
        time.mRateScalar = 1.0;
        time.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
        return time;
    };
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = cycle_;
    info.mNominalIOBufferFrameSize = bufferFrameSize_;
    info.mCurrentTime = stamp(now);
    // Input was captured one buffer ago; output will be heard one buffer on.
    info.mInputTime = stamp(now - bufferFrameSize_);
    info.mOutputTime = stamp(now + bufferFrameSize_);
    // Host time is in nanoseconds, and the server runs the device at its
    // nominal rate, so both clocks tick alike.
    info.mMainHostTicksPerFrame = 1e9 / sampleRate_;
    info.mDeviceHostTicksPerFrame = info.mMainHostTicksPerFrame;
    return info;
}

void Device::readInputLocked(const AudioServerPlugInIOCycleInfo& info) {
    if (input_.id == kAudioObjectUnknown)
        return;
    for (auto& [id, client] : clients_) {
        if (!client.started || !client.options.records)
            continue;
        // Silence first, so that a client does not hear the previous cycle again when the plug-in
        // does no ReadInput or refuses to begin it.
        std::fill(client.input.begin(), client.input.end(), 0.0f);
        if (operations_.readInput)
            ioOperation(kAudioServerPlugInIOOperationReadInput, input_.id, id, info, client.input.data());
        if (operations_.processInput)
            ioOperation(kAudioServerPlugInIOOperationProcessInput, input_.id, id, info, client.input.data());
    }
}

// The procedures run with mutex_ held: one that calls back into a Device method taking the lock
// would deadlock, and a slow one delays the whole cycle. A direction the client does not use, or
// the device lacks, is passed as a null buffer.
void Device::callIOProcsLocked(const AudioServerPlugInIOCycleInfo& info) {
    for (auto& [id, client] : clients_) {
        if (!client.started || !client.options.ioProc)
            continue;
        const bool records = client.options.records && input_.id != kAudioObjectUnknown;
        const bool plays = client.options.plays && output_.id != kAudioObjectUnknown;
        // A procedure that writes only part of its buffer, or none of it, thus contributes silence
        // for the rest.
        if (plays)
            std::fill(client.output.begin(), client.output.end(), 0.0f);
        client.options.ioProc(IOCycle{cycle_, bufferFrameSize_, info.mCurrentTime.mHostTime,
                                      info.mInputTime.mSampleTime, info.mOutputTime.mSampleTime,
                                      records ? client.input.data() : nullptr,
                                      plays ? client.output.data() : nullptr, input_.channels,
                                      output_.channels, info.mMainHostTicksPerFrame});
    }
}

void Device::mixAndWriteOutputLocked(const AudioServerPlugInIOCycleInfo& info) {
    if (output_.id == kAudioObjectUnknown)
        return;
    const bool anyPlayer = std::any_of(clients_.begin(), clients_.end(), [](const auto& entry) {
        return entry.second.started && entry.second.options.plays;
    });
    // Without a started player the plug-in gets no ProcessMix or WriteMix in this cycle, and
    // nothing is logged.
    if (!anyPlayer)
        return;
    std::fill(mix_.begin(), mix_.end(), 0.0f);
    for (auto& [id, client] : clients_) {
        if (!client.started || !client.options.plays)
            continue;
        if (operations_.processOutput)
            ioOperation(kAudioServerPlugInIOOperationProcessOutput, output_.id, id, info,
                        client.output.data());
        // Plain addition without clamping: 0.75 and 0.5 give 1.25. The index is good for both
        // buffers because they are sized from the same frame and channel counts.
        for (std::size_t i = 0; i < mix_.size(); ++i)
            mix_[i] += client.output[i];
    }
    // ProcessMix works on mix_ in place, so the mix as it was before has to be kept aside for the
    // log to receive both.
    if (mixLog_ != nullptr)
        std::copy(mix_.begin(), mix_.end(), sent_.begin());
    if (operations_.processMix)
        ioOperation(kAudioServerPlugInIOOperationProcessMix, output_.id, 0, info, mix_.data());
    if (mixLog_ != nullptr)
        mixLog_->record(info.mOutputTime.mSampleTime, mix_.data(), sent_.data(), bufferFrameSize_,
                        output_.channels);
    if (operations_.writeMix)
        ioOperation(kAudioServerPlugInIOOperationWriteMix, output_.id, 0, info, mix_.data());
}

// Moves to the next cycle and sets its deadline from a fresh anchor, so the device's drift is
// followed. If the plug-in reports sample 48000 at 1.001 s, the cycle starting at sample 48480 at
// 48000 Hz is due at 1.011 s.
void Device::followClockLocked() {
    // The device's zero time stamps place the next cycle.
    auto& driver = *plugIn_.driver();
    UInt64 seed = 0;
    Float64 zeroSampleTime = 0;
    UInt64 zeroHostTime = 0;
    if (driver->GetZeroTimeStamp(plugIn_.driver(), objectID_, 0, &zeroSampleTime, &zeroHostTime, &seed) ==
        kAudioHardwareNoError) {
        // The stamp was read into locals, so a failed call leaves the previous anchor in force.
        zeroSampleTime_ = zeroSampleTime;
        zeroHostTime_ = zeroHostTime;
    }
    ++cycle_;
    deadline_.store(cycleHostTimeLocked(cycle_), std::memory_order_release);
    cycles_.fetch_add(1, std::memory_order_acq_rel);
}

// The order lets a client's procedure use this cycle's input and has its output mixed in the same
// cycle. The clock is followed last, as that changes cycle_ and deadline_.
void Device::runCycleLocked() {
    auto& driver = *plugIn_.driver();
    const AudioServerPlugInIOCycleInfo info = cycleInfoLocked();
    driver->BeginIOOperation(plugIn_.driver(), objectID_, 0, kAudioServerPlugInIOOperationCycle,
                             bufferFrameSize_, &info);
    readInputLocked(info);
    callIOProcsLocked(info);
    mixAndWriteOutputLocked(info);
    driver->EndIOOperation(plugIn_.driver(), objectID_, 0, kAudioServerPlugInIOOperationCycle,
                           bufferFrameSize_, &info);
    followClockLocked();
}

// Runs each due cycle in turn when virtual time jumps. With a 10 ms buffer, a deadline at 10 ms
// and now at 35 ms, the cycles of 10, 20 and 30 ms run and deadline_ ends at 40 ms; none are
// skipped, unlike in realTimeLoop.
void Device::fireDue(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    while (virtualRunning_ && deadline_.load(std::memory_order_acquire) <= now)
        runCycleLocked();
}

// Holds mutex_ except while waiting, so clients are added, started and stopped between cycles.
void Device::realTimeLoop() {
    ::pthread_setname_np(::pthread_self(), "audio.device");
    requestRealTimeScheduling();
    std::unique_lock lock(mutex_);
    while (!stopRequested_) {
        const std::uint64_t deadline = deadline_.load(std::memory_order_acquire);
        // The platform's real clock is the monotonic clock that steady_clock reads.
        const auto when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
        // Returns true only for a requested stop; reaching the deadline returns false and goes on
        // to the cycle.
        if (wake_.wait_until(lock, when, [&] { return stopRequested_; }))
            break;
        // Checked against the platform's own clock as well, and an early wake-up waits again. The
        // value is taken before the cycle runs, so it tells how late the cycle began, not how long
        // it took.
        const std::uint64_t now = hostTimeNanoseconds();
        if (now < deadline)
            continue;
        runCycleLocked();
        // After a stall of more than two buffers, skip the missed cycles
        // rather than run them back to back.
        const auto period = static_cast<std::uint64_t>(bufferFrameSize_ * 1e9 / sampleRate_);
        if (now > deadline + 2 * period) {
            // runCycleLocked has already moved cycle_ on by one. With a 10 ms period, a cycle N
            // due at 100 ms but begun at 135 ms gives 3 missed; cycle_ goes from N+1 to N+4, due
            // at 140 ms and so ahead of now.
            const UInt64 missed = (now - deadline) / period;
            cycle_ += missed;
            deadline_.store(cycleHostTimeLocked(cycle_), std::memory_order_release);
            writeSystemLog("AudioServer",
                           "device " + uid_ + ": overload, skipped " + std::to_string(missed) + " cycles");
        }
    }
}

// The lock is confined to the inner block because readStreams takes mutex_ itself. The streams are
// read again only if the plug-in made the change; otherwise the buffers keep their sizes.
OSStatus Device::performConfigurationChange(UInt64 action, void* info) {
    OSStatus status = kAudioHardwareNoError;
    {
        // Holding the lock keeps every cycle out while the device changes.
        std::lock_guard lock(mutex_);
        status =
            (*plugIn_.driver())->PerformDeviceConfigurationChange(plugIn_.driver(), objectID_, action, info);
    }
    if (status == kAudioHardwareNoError)
        readStreams();
    return status;
}

} // namespace ostrel::platform::audioserver
