/*
 * Records the input of a Core Audio device, found by name, into a recording of fixed length and
 * hands the samples on through blocks_. The constructor reads the format and sizes the queue;
 * after start, the device calls io on its own thread, and receive places each block by its sample
 * time, queues it and signals done_ once the last frame is reached. wait sleeps on that signal.
 * When gone reports that the device has disappeared, reattach looks for it by name and continues
 * the same recording; it relies on gone having removed the old procedure.
 */
#include "MicrophoneInput.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <OstrelPlatform/StatusText.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::tools {

namespace {

// What the queue to the writer holds: long enough for any stall of a
// writer that writes to a local disk.
constexpr double queueSeconds = 2;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

std::string nameOf(AudioObjectID device) {
    CFStringRef name = nullptr;
    UInt32 size = sizeof name;
    const auto where = address(kAudioObjectPropertyName);
    if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &name) != 0 || name == nullptr)
        return {};
    char text[256] = {};
    CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
    // The name comes back with a reference that the caller owns.
    CFRelease(name);
    return text;
}

AudioObjectID deviceNamed(const std::string& wanted) {
    const auto where = address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size) != 0)
        return kAudioObjectUnknown;
    std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, devices.data()) != 0)
        return kAudioObjectUnknown;
    // The list can shrink between the two calls; the second one sets size to the bytes it really
    // filled in.
    devices.resize(size / sizeof(AudioObjectID));
    for (AudioObjectID device : devices)
        if (nameOf(device) == wanted)
            return device;
    return kAudioObjectUnknown;
}

void check(OSStatus status, const char* step) {
    if (status != 0)
        throw std::runtime_error(std::string(step) + ": " + ostrel::platform::statusText(status));
}

std::uint64_t now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return std::uint64_t(time.tv_sec) * 1'000'000'000 + std::uint64_t(time.tv_nsec);
}

// A failed query counts as dead, since the ID of a removed device no longer answers.
bool alive(AudioObjectID device) {
    UInt32 value = 0;
    UInt32 size = sizeof value;
    const auto where = address(kAudioDevicePropertyDeviceIsAlive);
    return AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &value) == 0 && value != 0;
}

bool inputFormat(AudioObjectID device, AudioStreamBasicDescription& format) {
    const auto streamsWhere = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    AudioObjectID stream = kAudioObjectUnknown;
    // There is room for one ID, so only the first input stream is looked at; a size of 0
    // afterwards means there is none.
    UInt32 size = sizeof stream;
    if (AudioObjectGetPropertyData(device, &streamsWhere, 0, nullptr, &size, &stream) != 0 || size == 0)
        return false;
    size = sizeof format;
    const auto formatWhere = address(kAudioStreamPropertyVirtualFormat);
    return AudioObjectGetPropertyData(stream, &formatWhere, 0, nullptr, &size, &format) == 0;
}

} // namespace

MicrophoneInput::MicrophoneInput(const std::string& deviceName, double seconds) : deviceName_(deviceName) {
    device_ = deviceNamed(deviceName);
    if (device_ == kAudioObjectUnknown)
        throw std::runtime_error("no audio device named \"" + deviceName + "\"");
    const auto streamsWhere = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    AudioObjectID stream = kAudioObjectUnknown;
    UInt32 size = sizeof stream;
    if (AudioObjectGetPropertyData(device_, &streamsWhere, 0, nullptr, &size, &stream) != 0 || size == 0)
        throw std::runtime_error("\"" + deviceName + "\" has no input stream");
    AudioStreamBasicDescription format{};
    size = sizeof format;
    const auto formatWhere = address(kAudioStreamPropertyVirtualFormat);
    check(AudioObjectGetPropertyData(stream, &formatWhere, 0, nullptr, &size, &format), "Read input format");
    if (format.mFormatID != kAudioFormatLinearPCM || (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0 ||
        format.mBitsPerChannel != 32 || format.mChannelsPerFrame == 0)
        throw std::runtime_error("\"" + deviceName + "\" does not deliver 32-bit float audio");
    // Channel count and rate stay fixed for the whole recording; reattach refuses a device that
    // differs in either.
    channels_ = format.mChannelsPerFrame;
    sampleRate_ = format.mSampleRate;
    frames_ = static_cast<std::uint64_t>(std::llround(seconds * sampleRate_));
    UInt32 bufferFrames = 0;
    size = sizeof bufferFrames;
    const auto bufferWhere = address(kAudioDevicePropertyBufferFrameSize);
    if (AudioObjectGetPropertyData(device_, &bufferWhere, 0, nullptr, &size, &bufferFrames) != 0 ||
        bufferFrames == 0)
        bufferFrames = 512;
    // At 48 kHz with buffers of 512 frames, 96,000 / 512 = 187.5 gives 188 slots; rounding up
    // keeps the queue from holding less than queueSeconds.
    const auto slots = static_cast<std::size_t>(std::ceil(queueSeconds * sampleRate_ / bufferFrames));
    blocks_.emplace(channels_, bufferFrames, slots);
    // The counter starts at 0 and wait does not read it down, so once receive has written to it,
    // further waits return complete at once.
    done_ = ::eventfd(0, EFD_CLOEXEC);
}

MicrophoneInput::~MicrophoneInput() {
    // The procedure goes before the descriptor, because receive writes to done_ and a closed
    // descriptor's number can be reused.
    removeProcedure();
    if (done_ >= 0)
        ::close(done_);
}

void MicrophoneInput::start() {
    check(AudioDeviceCreateIOProcID(device_, &MicrophoneInput::io, this, &proc_), "Create input procedure");
    // The entry names the procedure, so it can be filled in only after the creation; its single 0
    // marks the first output stream as unused by this procedure.
    AudioHardwareIOProcStreamUsage noOutput{reinterpret_cast<void*>(proc_), 1, {0}};
    const auto usage = address(kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeOutput);
    check(AudioObjectSetPropertyData(device_, &usage, 0, nullptr, sizeof noOutput, &noOutput),
          "Turn output off");
    check(AudioDeviceStart(device_, proc_), "Start recording");
    // Set last, so stop does nothing after a failed start; proc_ may exist by then and is left to
    // removeProcedure.
    started_ = true;
}

MicrophoneInput::Waited MicrophoneInput::wait(std::chrono::milliseconds timeout, int interrupt) {
    // With a negative interrupt only the first entry is polled and the second keeps revents at 0,
    // which reads as a timeout. A finished recording wins when both are ready.
    pollfd ready[2] = {{done_, POLLIN, 0}, {interrupt, POLLIN, 0}};
    int result;
    do
        result = ::poll(ready, interrupt >= 0 ? 2 : 1, int(timeout.count()));
    while (result < 0 && errno == EINTR);
    if ((ready[0].revents & POLLIN) != 0)
        return Waited::complete;
    return (ready[1].revents & POLLIN) != 0 ? Waited::interrupted : Waited::timedOut;
}

void MicrophoneInput::stop() {
    if (started_)
        AudioDeviceStop(device_, proc_);
    started_ = false;
}

void MicrophoneInput::removeProcedure() {
    stop();
    if (proc_ != nullptr)
        AudioDeviceDestroyIOProcID(device_, proc_);
    proc_ = nullptr;
}

// The device is queried only while one is held; once it is lost, calls answer true until reattach
// succeeds.
bool MicrophoneInput::gone() {
    if (device_ == kAudioObjectUnknown)
        return true;
    if (alive(device_))
        return false;
    // Needs the old ID, so it runs before device_ is cleared.
    removeProcedure();
    device_ = kAudioObjectUnknown;
    return true;
}

// Searches by name because a device that returns may have another ID. The format must match, as
// the slot size, frames_ and all positions were computed from it.
bool MicrophoneInput::reattach() {
    const AudioObjectID found = deviceNamed(deviceName_);
    AudioStreamBasicDescription format{};
    if (found == kAudioObjectUnknown || !inputFormat(found, format) ||
        format.mChannelsPerFrame != channels_ || format.mSampleRate != sampleRate_)
        return false;
    device_ = found;
    // Written before start, while no input procedure runs that could read it. If no block ever
    // came there is nothing to line up with, and receive treats the next one as the first.
    rebase_ = !first_;
    try {
        start();
    } catch (const std::runtime_error&) {
        // Gone again before it started: the next look finds it or not.
        removeProcedure();
        // Back to the state in which gone answers true, so a later call can try again.
        device_ = kAudioObjectUnknown;
        return false;
    }
    ++reattachments_;
    return true;
}

// The context is the object that start passed along. Cycles without input or with several buffers
// are passed over, as receive reads a single interleaved buffer.
OSStatus MicrophoneInput::io(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                             const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                             void* context) {
    if (input != nullptr && inputTime != nullptr && input->mNumberBuffers == 1)
        static_cast<MicrophoneInput*>(context)->receive(*input, *inputTime);
    return 0;
}

// Runs on the device's I/O thread, so it does not wait for the writer: a full queue costs frames,
// not time.
void MicrophoneInput::receive(const AudioBufferList& input, const AudioTimeStamp& time) {
    const std::uint64_t recorded = recorded_.load(std::memory_order_relaxed);
    if (recorded >= frames_)
        return;
    // A stereo block of 4,096 bytes holds 4,096 / (2 * 4) = 512 frames.
    const std::uint32_t count = input.mBuffers[0].mDataByteSize / (channels_ * sizeof(float));
    if (first_) {
        first_ = false;
        // base_ is the sample time of position 0, expected_ the time at which the next block
        // should begin.
        firstSampleTime_ = base_ = expected_ = time.mSampleTime;
        firstHostTime_ = time.mHostTime;
    } else if (rebase_) {
        // A device that came back counts its sample times from its own start:
        // its first block goes where the host clock says, never over what
        // the recording holds already.
        rebase_ = false;
        // The comparison keeps the unsigned difference from wrapping. A return 1.5 s after the
        // first block at 48 kHz gives place 72,000; with 48,000 frames recorded, whileGone_ grows
        // by 24,000 and base_ is set so that this block's offset is 72,000.
        const double sinceFirst =
            time.mHostTime > firstHostTime_ ? double(time.mHostTime - firstHostTime_) * sampleRate_ / 1e9 : 0;
        const std::uint64_t place = std::max(recorded, static_cast<std::uint64_t>(sinceFirst));
        whileGone_.fetch_add(place - recorded, std::memory_order_relaxed);
        base_ = time.mSampleTime - double(place);
        expected_ = time.mSampleTime;
    }
    // A cycle that never came leaves its frames silent, counted as missed.
    if (time.mSampleTime > expected_ && count > 0)
        missed_.fetch_add(static_cast<std::uint64_t>((time.mSampleTime - expected_) / count),
                          std::memory_order_relaxed);
    // Taken from this block's own time, so a gap is counted once: with 1,024 expected, a block of
    // 512 at 2,048 counts two missed cycles, and the next is expected at 2,560.
    expected_ = time.mSampleTime + count;
    // A block from before position 0 is dropped, as a negative offset cannot become an unsigned
    // position.
    const double offset = time.mSampleTime - base_;
    if (offset < 0)
        return;
    const auto at = static_cast<std::uint64_t>(offset);
    if (at >= frames_) {
        // Nothing of a block that starts past the end is kept, but the recording counts as full
        // and is signalled below.
        recorded_.store(frames_, std::memory_order_relaxed);
    } else {
        // The last block is cut to the recording's length: with 48,000 frames wanted, 512 frames
        // at 47,872 leave 128.
        const std::uint64_t fit = std::min<std::uint64_t>(count, frames_ - at);
        const auto* from = static_cast<const float*>(input.mBuffers[0].mData);
        const std::uint64_t arrival = now();
        // Counted before the blocks are queued, so no reader of the queue
        // sees more frames written than received.
        recorded_.store(std::max(recorded_.load(std::memory_order_relaxed), at + fit),
                        std::memory_order_relaxed);
        // A cycle longer than a slot (the buffer size changed) takes several.
        const std::uint32_t slot = blocks_->slotFrames();
        // With slots of 512, 1,200 frames go in as 512, 512 and 176. A refused part is only
        // counted; the parts after it carry their own positions and so still land in the right
        // place.
        for (std::uint64_t done = 0; done < fit;) {
            const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(slot, fit - done));
            if (!blocks_->push(from + done * channels_, part, at + done, time.mSampleTime + double(done),
                               arrival))
                dropped_.fetch_add(part, std::memory_order_relaxed);
            done += part;
        }
    }
    if (recorded_.load(std::memory_order_relaxed) >= frames_) {
        // An eventfd takes an 8-byte value. The check at the top of the method turns later blocks
        // away, so this is written once.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(done_, &one, sizeof one);
    }
}

} // namespace ostrel::tools
