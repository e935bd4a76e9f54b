// The real-time threads of a machine's audio clients allocate nothing and
// lock no mutex during steady cycles: this process interposes malloc and
// pthread_mutex_lock, counts the calls made on threads named "audio.io"
// (the client I/O threads of CoreAudio) while counting is on, and runs the
// HAL output unit and a recording I/O procedure against the machine's audio
// server in child processes.
#include "MachineAudioTestSupport.hpp"

#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Ostrel/Shared.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" {
// glibc's own entry points. Forwarding to them spares the replacements below a dlsym lookup, which
// could itself allocate and call back into them.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
std::atomic<int> locks{0};

// The name is read into a stack buffer, as an allocation here would re-enter malloc and recurse.
// Linux limits thread names to 16 bytes with the terminator, so the buffer fits them.
bool onRealTimeThread() {
    char name[16] = {};
    return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
           std::strcmp(name, "audio.io") == 0;
}

void count(std::atomic<int>& calls) {
    // Relaxed: read by the main thread after counting stopped and a
    // wake-up through an eventfd ordered it.
    if (counting.load(std::memory_order_relaxed) && onRealTimeThread())
        calls.fetch_add(1, std::memory_order_relaxed);
}

using MutexLock = int (*)(pthread_mutex_t*);
// Constant-initialized to null, so a lock taken before the lookup below has run finds null and not
// garbage.
MutexLock realMutexLock = nullptr;
// Found before main, on the only thread there is; dlsym may lock on its
// way, and until it has answered there is nothing to lock against.
const bool found = [] {
    // RTLD_NEXT skips the definition in this program and finds the one behind it; a plain lookup
    // could return the wrapper, which would then call itself.
    realMutexLock = reinterpret_cast<MutexLock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return realMutexLock != nullptr;
}();

} // namespace

extern "C" {
void* malloc(size_t size) {
    count(allocations);
    return __libc_malloc(size);
}
// The trailing underscore keeps the parameter from hiding the count() function called here.
void* calloc(size_t count_, size_t size) {
    count(allocations);
    return __libc_calloc(count_, size);
}
void* realloc(void* pointer, size_t size) {
    count(allocations);
    return __libc_realloc(pointer, size);
}
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    count(locks);
    return realMutexLock != nullptr ? realMutexLock(mutex) : 0;
}
}

namespace ostrel::platform::service::testing {
namespace {

constexpr std::uint64_t warmUpCycles = 20, countedCycles = 200;

// Counts the recorder's cycles on the I/O thread and wakes the main thread at two of them, 20 and
// 220. An eventfd carries the wake-up because a condition variable would need a mutex, the very
// thing being counted.
struct Cycles {
    std::atomic<std::uint64_t> recorded{0};
    int reached = ::eventfd(0, EFD_CLOEXEC);

    static OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                           const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* context) {
        auto& self = *static_cast<Cycles*>(context);
        // fetch_add returns the old value, so adding one gives this cycle's own number, starting
        // at 1.
        const std::uint64_t done = self.recorded.fetch_add(1, std::memory_order_relaxed) + 1;
        // The volatile target forces a real read of the input buffer, which the compiler could
        // otherwise drop. A null input counts as a cycle too.
        volatile float heard = input != nullptr ? static_cast<const float*>(input->mBuffers[0].mData)[0] : 0;
        (void)heard;
        if (done == warmUpCycles || done == warmUpCycles + countedCycles) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(self.reached, &one, sizeof one);
        }
        return 0;
    }
    // Gives up after failureBound and returns false, so a stalled server fails the test instead of
    // hanging it. The read sets the eventfd back to zero, so the first wake-up must be consumed
    // before the second is written, or the two merge into one.
    bool waitReached() {
        pollfd ready{reached, POLLIN, 0};
        std::uint64_t value = 0;
        return ::poll(&ready, 1, int(std::chrono::milliseconds(failureBound).count())) == 1 &&
               ::read(reached, &value, sizeof value) == sizeof value;
    }
};

// Fills both interleaved channels with one value per buffer, derived from the sample time: at
// 48000 that is 0.000048. It does nothing that would add to the counts.
OSStatus play(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp* time, UInt32, UInt32 frames,
              AudioBufferList* data) {
    auto* samples = static_cast<float*>(data->mBuffers[0].mData);
    for (UInt32 k = 0; k < frames * 2; ++k)
        samples[k] = static_cast<float>(time->mSampleTime) * 1e-9f;
    return 0;
}

// Guards the other test against passing for nothing: zero calls there mean something only if the
// hooks do count. The thread names itself before its one malloc and one lock, and the exchanges
// leave both counters at zero.
TEST(AudioRealTimeCalls, TheHooksSeeCallsOnAThreadOfThatName) {
    ASSERT_TRUE(found);
    counting = true;
    std::thread([] {
        ::pthread_setname_np(::pthread_self(), "audio.io");
        void* block = std::malloc(64);
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        std::free(block);
    }).join();
    counting = false;
    EXPECT_EQ(allocations.exchange(0), 1);
    EXPECT_EQ(locks.exchange(0), 1);
}

TEST(AudioRealTimeCalls, ClientIOThreadsAllocateAndLockNothingInSteadyCycles) {
    TemporaryRoot temporary;
    ChildProcess service{{OSTREL_PLATFORM_SERVICE_PATH, "--root", temporary.root.folder.string()}};
    ASSERT_FALSE(service.readLine().empty());
    MachineAudioServer audio(temporary.root);
    ASSERT_FALSE(audio.waitUntilReady().is_null()) << audio.process().readAllErrors();
    // From here until leaveMachine the CoreAudio calls are meant for the server started above, so
    // its readiness is awaited first.
    ostrel::platform::testing::enterMachine(temporary.root.folder);

    CFStringRef uid = CFStringCreateWithCString(nullptr, programMicrophone.deviceUID, kCFStringEncodingUTF8);
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice,
                                               kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
    ASSERT_EQ(
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &size, &device),
        0);
    CFRelease(uid);

    // The bridge's way of playing: the HAL output unit with a render callback.
    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    AudioUnit unit = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit), 0);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                   &device, sizeof device),
              0);
    const AudioStreamBasicDescription format{48000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                                   sizeof format),
              0);
    const AURenderCallbackStruct callback{play, nullptr};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                   &callback, sizeof callback),
              0);
    ASSERT_EQ(AudioUnitInitialize(unit), 0);
    // Playing starts before recording, so both kinds of client are active during the counted
    // cycles. Only the recorder times the stretch, but the count covers any thread named
    // "audio.io".
    ASSERT_EQ(AudioOutputUnitStart(unit), 0);

    // A recording application's way: an I/O procedure with its output off.
    Cycles cycles;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, Cycles::record, &cycles, &proc), 0);
    // One stream with its flag at 0 marks the output as unused by this procedure. It is set before
    // the start so that the procedure does not begin with output on.
    AudioHardwareIOProcStreamUsage noOutput{reinterpret_cast<void*>(proc), 1, {0}};
    const AudioObjectPropertyAddress usage{kAudioDevicePropertyIOProcStreamUsage,
                                           kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
    ASSERT_EQ(AudioObjectSetPropertyData(device, &usage, 0, nullptr, sizeof noOutput, &noOutput), 0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);

    // Returns after cycle 20, leaving the setup work of the first cycles uncounted.
    ASSERT_TRUE(cycles.waitReached());
    // Zeroed before counting is switched on; the other order could wipe out a call already
    // counted.
    allocations = 0;
    locks = 0;
    counting = true;
    // Wakes at cycle 220. The main thread flips the switch after each wake-up, so the counted
    // stretch is roughly cycles 21 to 220, not exactly 200.
    ASSERT_TRUE(cycles.waitReached());
    counting = false;

    // The procedure is stopped and destroyed before its eventfd is closed, since record writes to
    // that descriptor through the pointer to cycles. Counting is already off, so teardown may
    // allocate and lock freely.
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    AudioOutputUnitStop(unit);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    ::close(cycles.reached);
    ostrel::platform::testing::leaveMachine();

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
}

} // namespace
} // namespace ostrel::platform::service::testing
