// Client I/O on a device of the machine's audio server: an I/O procedure
// registered with AudioDeviceCreateIOProcID and started with
// AudioDeviceStart exchanges audio with the server through shared memory
// (<OstrelPlatform/AudioExchange.hpp>) and is called on an I/O thread of
// this process, woken by the server once per cycle. Devices of the
// in-process world run no client I/O.
#include "AudioDeviceBackend.hpp"

#include <CoreAudio/AudioHardware.h>
#include <OstrelPlatform/AudioDevices.hpp>
#include <OstrelPlatform/AudioExchange.hpp>
#include <OstrelPlatform/RealTimeThread.hpp>
#include <OstrelPlatform/SystemLog.hpp>
#include <OstrelPlatformService/AudioProtocol.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace ostrel::platform {
namespace {

namespace audio = service::protocol::audio;

// One started I/O procedure. Thread roles: construction, start and the
// destructor on the thread that calls AudioDeviceStart/Stop; `run` is the
// I/O thread (real-time: no lock, no allocation, no log).
class ClientIO {
public:
    // A direction that is off gets zero channels, and that zero is what start and run test
    // afterwards. Both sample buffers get their full size here, so the I/O thread never allocates:
    // 512 frames of 2 channels make 1024 floats.
    ClientIO(AudioObjectID device, const MachineAudioDevice& description, AudioDeviceIOProc proc,
             void* clientData, bool plays, bool records)
        : device_(device), description_(description), proc_(proc), clientData_(clientData),
          frames_(description.bufferFrameSize), inputChannels_(records ? description.inputChannels : 0),
          outputChannels_(plays ? description.outputChannels : 0),
          input_(std::size_t{frames_} * inputChannels_), output_(std::size_t{frames_} * outputChannels_) {}

    // Also cleans up after a start that failed halfway: each handle is tested against its initial
    // value, so only what was really acquired is released. The thread is joined first because run
    // uses both the mapping and the wake-up descriptor.
    ~ClientIO() {
        if (thread_.joinable()) {
            // The flag has to be set before the wake-up. In the other order the thread could use
            // up the wake-up, still see false and block in read again, leaving join waiting.
            stopping_.store(true, std::memory_order_release);
            wakeSelf();
            thread_.join();
        }
        // Only on the connection it was opened on: a restarted service numbers
        // I/O afresh, and this ID may name another I/O of this process there.
        if (auto connection = connection_.lock(); id_ != 0 && connection && connection->isOpen())
            connection->request(audio::closeIO, audio::IOReference{id_});
        if (exchange_ != nullptr)
            ::munmap(exchange_, sizeof(AudioExchange));
        if (memory_ >= 0)
            ::close(memory_);
        if (wake_ >= 0)
            ::close(wake_);
    }
    ClientIO(const ClientIO&) = delete;
    ClientIO& operator=(const ClientIO&) = delete;

    // Call it once per object. Any failure returns at once and leaves what was acquired to the
    // destructor; the thread comes last, when everything run touches is in place.
    OSStatus start() {
        // The exchange has fixed limits for frames and channels, so larger devices are refused
        // before anything is allocated. Both directions can be zero when stream usage has switched
        // off the only one the device has.
        if (frames_ == 0 || frames_ > AudioExchange::maxFrames ||
            inputChannels_ > AudioExchange::maxChannels || outputChannels_ > AudioExchange::maxChannels ||
            (inputChannels_ == 0 && outputChannels_ == 0))
            return kAudioDeviceUnsupportedFormatError;
        memory_ = ::memfd_create("ostrel-audio-io", MFD_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        // A new memfd is empty. Without ftruncate the mapping would have no pages behind it, and
        // the first write to it would raise SIGBUS.
        if (memory_ < 0 || wake_ < 0 || ::ftruncate(memory_, sizeof(AudioExchange)) != 0)
            return kAudioHardwareUnspecifiedError;
        void* mapped = ::mmap(nullptr, sizeof(AudioExchange), PROT_READ | PROT_WRITE, MAP_SHARED, memory_, 0);
        if (mapped == MAP_FAILED)
            return kAudioHardwareUnspecifiedError;
        // Constructed in place in the shared pages, so it is never deleted, only unmapped. The
        // header fields are filled in before the descriptors go out with the request.
        exchange_ = new (mapped) AudioExchange;
        exchange_->layout = AudioExchange::magic;
        exchange_->frames = frames_;
        exchange_->inputChannels = inputChannels_;
        exchange_->outputChannels = outputChannels_;

        // Duplicates are handed over, memory first and wake-up second, so this object goes on
        // owning memory_ and wake_ and closes them itself.
        std::vector<service::UniqueFd> descriptors;
        descriptors.emplace_back(::dup(memory_));
        descriptors.emplace_back(::dup(wake_));
        service::ServiceReply reply;
        // The connection attempt writes its status and error into the same reply that a request
        // would replace, so the one test below covers both a missing connection and a refused
        // request.
        auto connection = service::machineConnection(reply.status, reply.error);
        if (connection)
            reply = connection->request(
                audio::openIO, audio::IOOpen{description_.uid, outputChannels_ > 0, inputChannels_ > 0, {}},
                descriptors);
        if (!reply.ok()) {
            writeSystemLog("CoreAudio", "cannot start I/O on " + description_.uid + ": " + reply.error);
            return reply.status == service::ServiceStatus::notRunning ? kAudioHardwareNotRunningError
                                                                      : kAudioHardwareIllegalOperationError;
        }
        // From here on the destructor has an I/O to close; until then id_ stays 0 and no closeIO
        // is sent.
        id_ = audio::IOOpened::decode(reply.body).id;
        // Kept as a weak pointer, so a running I/O doesn't hold the connection open by itself.
        connection_ = connection;
        thread_ = std::thread([this] { run(); });
        return kAudioHardwareNoError;
    }

private:
    // Writes to the eventfd that run blocks on, which makes its read return. An eventfd takes its
    // increment as a 64-bit integer, hence the type of `one`.
    void wakeSelf() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }

    // Sleeps in read until the eventfd is signalled, then handles input before output so that the
    // newest input can go out in the same procedure call as the output.
    void run() {
        ::pthread_setname_np(::pthread_self(), "audio.io");
        requestRealTimeScheduling();
        for (;;) {
            std::uint64_t wakes = 0;
            // The read returns the whole counter and resets it: three signals during a slow
            // procedure give one return with wakes at 3. That is why record and play go by the
            // cycle counters and not by the number of wake-ups.
            const ssize_t got = ::read(wake_, &wakes, sizeof wakes);
            // Tested before the result of read, so an interrupted read can't delay a stop.
            if (stopping_.load(std::memory_order_acquire))
                return;
            if (got != sizeof wakes)
                continue; // interrupted
            if (inputChannels_ > 0)
                record();
            // If record has already rendered the newest announced cycle, play finds nothing new
            // and returns. Otherwise this renders the output that no input went with.
            if (outputChannels_ > 0)
                play(nullptr, nullptr);
        }
    }

    // Every input cycle that came since the last wake-up, oldest first.
    void record() {
        AudioExchange& exchange = *exchange_;
        // Loaded once, so the loop has a fixed end; a cycle that arrives meanwhile is left to a
        // later call.
        const std::uint64_t latest = exchange.inputCycle.load(std::memory_order_acquire);
        // Only the last inputSlots cycles can still be in the ring. If there were 4 slots and
        // latest were 10, the oldest would be 7; before the ring has filled, it is cycle 1.
        const std::uint64_t oldest =
            latest >= AudioExchange::inputSlots ? latest - AudioExchange::inputSlots + 1 : 1;
        for (std::uint64_t wanted = std::max(lastInput_ + 1, oldest); wanted <= latest; ++wanted) {
            double sampleTime = 0;
            std::uint64_t hostTime = 0;
            // A cycle that can't be read is skipped, not waited for, since newer ones may still be
            // readable.
            if (!exchange.readInput(wanted, input_.data(), input_.size(), sampleTime, hostTime))
                continue;
            lastInput_ = wanted;
            AudioTimeStamp inputTime = stamp(sampleTime, hostTime);
            // One buffer holds all channels interleaved, and its size is in bytes: 512 frames of 2
            // float channels make 4096.
            AudioBufferList list{
                1, {{inputChannels_, static_cast<UInt32>(input_.size() * sizeof(float)), input_.data()}}};
            // With both directions on, the newest input goes through play, to share one call with
            // the newest output cycle. Older input is delivered below without output.
            if (outputChannels_ > 0 && wanted == latest) {
                play(&list, &inputTime);
                continue;
            }
            // An input-only call: the input's time also serves as the current time, and the output
            // list and output time are null.
            proc_(device_, &inputTime, &list, &inputTime, nullptr, nullptr, clientData_);
        }
        // Moves past cycles that couldn't be read as well, so they aren't tried again. If
        // lastInput_ was 5 and cycles 6 to 8 all failed, it becomes 8.
        lastInput_ = std::max(lastInput_, latest);
    }

    // The output of every cycle the server announced since the last render,
    // oldest first: a wake-up that came late renders each of them, so the
    // program keeps its place in time (see AudioExchange.hpp). `input` goes
    // with the newest.
    void play(const AudioBufferList* input, const AudioTimeStamp* inputTime) {
        AudioExchange& exchange = *exchange_;
        const std::uint64_t announced = exchange.outputCycle.load(std::memory_order_acquire);
        // Nothing new was announced, so no cycle is rendered twice. Both record and run may call
        // play in the same wake-up and rely on this.
        if (announced <= lastOutput_)
            return;
        // Suppose cycle 4 was rendered last, 7 is announced and firstToRender answers 5: then 5
        // and 6 are rendered with null input, and 7 gets the input and its time.
        for (std::uint64_t cycle = AudioExchange::firstToRender(lastOutput_, announced); cycle <= announced;
             ++cycle) {
            const bool newest = cycle == announced;
            render(cycle, newest ? input : nullptr, newest ? inputTime : nullptr);
        }
        lastOutput_ = announced;
    }

    // Runs the procedure for one output cycle and publishes the result under that cycle's number.
    // The output time is passed as the current time too.
    void render(std::uint64_t cycle, const AudioBufferList* input, const AudioTimeStamp* inputTime) {
        AudioExchange& exchange = *exchange_;
        double sampleTime = 0;
        std::uint64_t hostTime = 0;
        exchange.outputTime(cycle, sampleTime, hostTime);
        const AudioTimeStamp outputTime = stamp(sampleTime, hostTime);
        // The buffer is reused for each cycle. Clearing it means a procedure that fills only part
        // of it, or nothing, yields silence there and not the previous cycle's samples.
        std::fill(output_.begin(), output_.end(), 0.0f);
        AudioBufferList list{
            1, {{outputChannels_, static_cast<UInt32>(output_.size() * sizeof(float)), output_.data()}}};
        // On an error, whatever the procedure wrote is wiped, but the cycle is still published, as
        // silence.
        if (proc_(device_, &outputTime, input, inputTime, &list, &outputTime, clientData_) !=
            kAudioHardwareNoError)
            std::fill(output_.begin(), output_.end(), 0.0f);
        exchange.publishOutput(cycle, output_.data(), output_.size());
    }

    // The flags mark sample time, host time and rate scalar as the valid fields; the rest stay
    // zero.
    static AudioTimeStamp stamp(double sampleTime, std::uint64_t hostTime) {
        AudioTimeStamp time{};
        time.mSampleTime = sampleTime;
        time.mHostTime = hostTime;
        time.mRateScalar = 1.0;
        time.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
        return time;
    }

    const AudioObjectID device_;
    const MachineAudioDevice description_;
    const AudioDeviceIOProc proc_;
    void* const clientData_;
    // The frame and channel counts must stay declared above the two buffers: members are
    // initialised in declaration order, and the buffer sizes are computed from them.
    const std::uint32_t frames_;
    const std::uint32_t inputChannels_;
    const std::uint32_t outputChannels_;
    std::vector<float> input_;
    std::vector<float> output_;
    int memory_ = -1;
    int wake_ = -1;
    AudioExchange* exchange_ = nullptr;
    // Zero means that no I/O is open at the service.
    std::uint64_t id_ = 0;
    std::weak_ptr<service::ServiceConnection> connection_;
    std::thread thread_;
    // Release by the stopping thread before its wake-up; acquire by the I/O thread.
    std::atomic<bool> stopping_{false};
    // I/O thread only.
    std::uint64_t lastInput_ = 0;
    // Cycle numbers start at 1, so 0 means that nothing has been handled yet, here and in
    // lastInput_.
    std::uint64_t lastOutput_ = 0;
};

// What one procedure ID stands for. `running` is set exactly while the procedure is started; the
// two on-flags are read only at start, so they must not change while it runs.
struct Registration {
    AudioObjectID device = kAudioObjectUnknown;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    bool inputOn = true;
    bool outputOn = true;
    std::unique_ptr<ClientIO> running;
};

// The process's I/O procedures, by their IDs. Any thread; never the I/O threads.
class Registrations {
public:
    // The instance is never destroyed, so the mutex and the map stay usable during process exit.
    static Registrations& shared() {
        static Registrations* instance = new Registrations;
        return *instance;
    }

    // Guards the map and the contents of each registration. Hold it when calling find and for as
    // long as the returned pointer is used, because a destroy on another thread frees the
    // registration.
    std::mutex mutex;
    std::map<AudioDeviceIOProcID, std::unique_ptr<Registration>> byID;

    // The ID is only compared as a key, never dereferenced, so a stale or invented one is simply
    // not found. An ID paired with the wrong device counts as unknown too.
    Registration* find(AudioObjectID device, AudioDeviceIOProcID id) {
        auto found = byID.find(id);
        return found != byID.end() && found->second->device == device ? found->second.get() : nullptr;
    }
};

// The result has a function pointer type but must never be called. It is unique only while the
// registration lives, since a later one may get the same address.
AudioDeviceIOProcID idOf(Registration* registration) {
    // Each registration's address names it, as distinct IDs must for one procedure registered twice.
    return reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<std::uintptr_t>(registration));
}

} // namespace

// Switches one direction of a stopped procedure on or off for its next start. Only the first
// stream's flag counts: one stream with flag 0 switches the direction off, while a count of 0
// leaves it on.
OSStatus setIOProcStreamUsage(AudioObjectID device, AudioObjectPropertyScope scope, const void* data,
                              UInt32 size) {
    if (data == nullptr || size < sizeof(AudioHardwareIOProcStreamUsage))
        return kAudioHardwareBadPropertySizeError;
    if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput)
        return kAudioHardwareIllegalOperationError;
    // Copied out because the caller's bytes need not be aligned for the structure. Its mIOProc
    // field carries the procedure ID, not the procedure's own address.
    AudioHardwareIOProcStreamUsage usage;
    std::memcpy(&usage, data, sizeof usage);
    auto& registrations = Registrations::shared();
    std::lock_guard lock(registrations.mutex);
    Registration* registration = registrations.find(
        device, reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<std::uintptr_t>(usage.mIOProc)));
    if (registration == nullptr)
        return kAudioHardwareIllegalOperationError;
    // A running ClientIO took its channel counts at construction, so a change now would have no
    // effect on it.
    if (registration->running)
        return kAudioHardwareNotReadyError;
    (scope == kAudioObjectPropertyScopeInput ? registration->inputOn : registration->outputOn) =
        usage.mNumberStreams == 0 || usage.mStreamIsOn[0] != 0;
    return kAudioHardwareNoError;
}

} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    if (inProc == nullptr || outIOProcID == nullptr)
        return kAudioHardwareIllegalOperationError;
    // Asked before the lock is taken, so a slow answer doesn't hold up other callers.
    if (const OSStatus status = audioDeviceBackend().ioProcCreationStatus(inDevice);
        status != kAudioHardwareNoError)
        return status;
    auto registration = std::make_unique<Registration>();
    registration->device = inDevice;
    registration->proc = inProc;
    registration->clientData = inClientData;
    auto& registrations = Registrations::shared();
    std::lock_guard lock(registrations.mutex);
    *outIOProcID = idOf(registration.get());
    // Moving the unique_ptr leaves the registration at the same address, so the ID computed from
    // it stays right.
    registrations.byID.emplace(*outIOProcID, std::move(registration));
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    // Declared outside the locked block so that the registration outlives the lock; its destructor
    // may have to join the I/O thread.
    std::unique_ptr<Registration> removed;
    {
        auto& registrations = Registrations::shared();
        std::lock_guard lock(registrations.mutex);
        if (registrations.find(inDevice, inIOProcID) == nullptr)
            return kAudioHardwareIllegalOperationError;
        auto found = registrations.byID.find(inIOProcID);
        removed = std::move(found->second);
        registrations.byID.erase(found);
    }
    // A running procedure stops first (outside the lock: it waits for its thread).
    removed.reset();
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    // Looked up before locking, but judged only after the ID has been checked, so an unknown ID
    // gets its own error even if the device is gone.
    const std::optional<MachineAudioDevice> description = machineAudioDevice(inDevice);
    auto& registrations = Registrations::shared();
    std::lock_guard lock(registrations.mutex);
    Registration* registration = registrations.find(inDevice, inProcID);
    if (registration == nullptr)
        return kAudioHardwareIllegalOperationError;
    // Starting a started procedure succeeds and changes nothing. The lock is held through
    // io->start(), so two concurrent calls can't both create an I/O.
    if (registration->running)
        return kAudioHardwareNoError;
    if (!description)
        return audioDeviceBackend().ioProcUnstartableStatus();
    // A direction takes part only if its stream usage is on and the device has channels for it.
    auto io = std::make_unique<ClientIO>(inDevice, *description, registration->proc, registration->clientData,
                                         registration->outputOn && description->outputChannels > 0,
                                         registration->inputOn && description->inputChannels > 0);
    if (const OSStatus status = io->start(); status != kAudioHardwareNoError)
        return status;
    // Stored only after success. After a failed start the ClientIO is destroyed on return, and the
    // registration stays stopped and can be started again.
    registration->running = std::move(io);
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    std::unique_ptr<ClientIO> stopped;
    {
        auto& registrations = Registrations::shared();
        std::lock_guard lock(registrations.mutex);
        Registration* registration = registrations.find(inDevice, inProcID);
        if (registration == nullptr)
            return kAudioHardwareIllegalOperationError;
        // The move leaves `running` null, so a later start builds a new ClientIO from a fresh
        // device description. Stopping a procedure that isn't running moves a null pointer and
        // succeeds.
        stopped = std::move(registration->running);
    }
    // Destroyed outside the lock, because the join waits for a procedure call in progress to
    // return. Once this is done, the procedure is not called again for this start.
    stopped.reset();
    return kAudioHardwareNoError;
}

} // extern "C"
