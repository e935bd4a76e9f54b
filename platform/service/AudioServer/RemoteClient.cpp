/*
 * Connects a client in another process to a device through shared memory and a wake-up descriptor.
 * The constructor checks and maps the memory, then registers serve as the client's I/O procedure
 * and starts I/O. In each cycle serve moves input and output through the exchange, announces the
 * coming output time and wakes the client. release undoes all of this in reverse, both for the
 * destructor and for a constructor that fails halfway.
 */
#include <OstrelAudioServer/RemoteClient.hpp>

#include <OstrelPlatform/AudioExchange.hpp>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::platform::audioserver {

// Takes over both descriptors, even when it throws: the caller must not close them afterwards.
RemoteClient::RemoteClient(Device& device, int memory, int wakeUp, RemoteClientOptions options)
    : device_(device), options_(std::move(options)), memory_(memory), wake_(wakeUp) {
    try {
        // The size is checked before mapping because touching pages beyond the end of the shared
        // object would raise SIGBUS in the server.
        struct stat status {};
        if (::fstat(memory_, &status) != 0 ||
            static_cast<std::size_t>(status.st_size) < sizeof(AudioExchange))
            throw AudioServerError("client of pid " + std::to_string(options_.processID) +
                                   ": the exchange memory is too small");
        void* mapped = ::mmap(nullptr, sizeof(AudioExchange), PROT_READ | PROT_WRITE, MAP_SHARED, memory_, 0);
        if (mapped == MAP_FAILED)
            throw AudioServerError(std::string("map the client's exchange memory: ") + std::strerror(errno));
        exchange_ = static_cast<AudioExchange*>(mapped);
        // A direction the client does not use counts as 0 channels. A client that only plays on a
        // device with 2 inputs and 2 outputs needs room for 0 in and 2 out.
        const UInt32 inputChannels = options_.records ? device_.inputChannels() : 0;
        const UInt32 outputChannels = options_.plays ? device_.outputChannels() : 0;
        if (!exchange_->fits(device_.bufferFrameSize(), inputChannels, outputChannels))
            throw AudioServerError("client of pid " + std::to_string(options_.processID) +
                                   ": the exchange does not fit the device's I/O (" +
                                   std::to_string(device_.bufferFrameSize()) + " frames, " +
                                   std::to_string(inputChannels) + " in, " + std::to_string(outputChannels) +
                                   " out)");
        // The procedure captures this and uses exchange_, so the client is added only once the
        // mapping exists and has been found large enough.
        clientID_ = device_.addClient({.processID = options_.processID,
                                       .bundleID = options_.bundleID,
                                       .records = options_.records,
                                       .plays = options_.plays,
                                       .ioProc = [this](const IOCycle& cycle) { serve(cycle); }});
        device_.startIO(clientID_);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cleanup is
        // done here.
        release();
        throw;
    }
}

RemoteClient::~RemoteClient() {
    release();
}

// Each resource is reset once it is freed, so a second call does nothing. The client goes first,
// because serve uses the mapping and the wake-up descriptor.
void RemoteClient::release() {
    if (clientID_ != 0) {
        try {
            // A driver's refusal is swallowed: this also runs in the destructor, where an escaping
            // exception would end the process, and the memory and descriptors still have to be
            // freed.
            device_.removeClient(clientID_);
        } catch (const AudioServerError&) {
        }
        clientID_ = 0;
    }
    if (exchange_ != nullptr)
        ::munmap(exchange_, sizeof(AudioExchange));
    exchange_ = nullptr;
    if (memory_ >= 0)
        ::close(memory_);
    if (wake_ >= 0)
        ::close(wake_);
    memory_ = wake_ = -1;
}

void RemoteClient::wake() {
    const std::uint64_t one = 1;
    // A full counter (a client that has not read for 2^64 - 2 wake-ups)
    // cannot happen; a closed peer does not matter to the server.
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

// Runs on the device's I/O thread. The wake-up comes last so that the client finds the input and
// the announcement in place when it looks.
void RemoteClient::serve(const IOCycle& cycle) {
    AudioExchange& exchange = *exchange_;
    const std::uint64_t c = ++cycle_;
    if (cycle.input != nullptr)
        exchange.serveInput(c, cycle.input, std::size_t{cycle.frames} * cycle.inputChannels,
                            cycle.inputSampleTime, cycle.hostTime);
    if (cycle.output != nullptr)
        exchange.takeOutput(c, cycle.output, std::size_t{cycle.frames} * cycle.outputChannels);
    // Cycle c + lead is mixed that many buffers after this one.
    const double ahead = static_cast<double>(AudioExchange::outputLead * cycle.frames);
    exchange.announce(c, cycle.outputSampleTime + ahead,
                      cycle.hostTime + static_cast<std::uint64_t>(ahead * cycle.hostTicksPerFrame));
    wake();
}

// The counters live in the shared memory, so they read as 0 without a mapping. Relaxed loads
// suffice because the numbers are only reported and order no other data.
std::uint64_t RemoteClient::cyclesServed() const {
    return exchange_ ? exchange_->cyclesServed.load(std::memory_order_relaxed) : 0;
}
std::uint64_t RemoteClient::missedCycles() const {
    return exchange_ ? exchange_->missedCycles.load(std::memory_order_relaxed) : 0;
}
std::uint64_t RemoteClient::overrunCycles() const {
    return exchange_ ? exchange_->overrunCycles.load(std::memory_order_relaxed) : 0;
}

} // namespace ostrel::platform::audioserver
