/*
 * Simulates an audio device of a server plug-in: it answers property queries, tracks clients and
 * streams, keeps a clock and passes I/O buffers to a handler. ioMutex_ guards the streams,
 * clients, handlers, pending changes and clock state; helpers ending in Locked expect the caller
 * to hold it. With a host attached, a new stream waits for the host to call
 * PerformConfigurationChange. Buffers are accepted only while StartIO calls outnumber StopIO
 * calls, and time stamps count from the start of that run.
 */
#include <aspl/Device.hpp>

#include "PropertyValue.hpp"

#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/Faults.hpp>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

namespace aspl {

namespace {

// Both Create calls return owned references, so both are released once the text has been copied
// out.
std::string GeneratedUID() {
    CFUUIDRef uuid = CFUUIDCreate(nullptr);
    CFStringRef text = CFUUIDCreateString(nullptr, uuid);
    std::string result = TextOf(text);
    CFRelease(text);
    CFRelease(uuid);
    return result;
}

// A global or wildcard request matches every scope; any other must be equal. Asking for input
// therefore leaves out output streams, while asking for global returns both.
bool ScopeMatches(AudioObjectPropertyScope wanted, AudioObjectPropertyScope scope) {
    return wanted == kAudioObjectPropertyScopeGlobal || wanted == kAudioObjectPropertyScopeWildcard ||
           wanted == scope;
}

// Lets DoIOOperation point at a null client for operations on the mix, which belong to no single
// client.
const std::shared_ptr<Client> noClient;

} // namespace

// Default handlers are installed from the start, and the setters never store null, so handler
// calls need no null check.
Device::Device(std::shared_ptr<const Context> context, const DeviceParameters& parameters)
    : Object(std::move(context), kAudioDeviceClassID, kAudioObjectClassID), parameters_(parameters),
      controlHandler_(std::make_shared<ControlRequestHandler>()),
      ioHandler_(std::make_shared<IORequestHandler>()) {
    // Tests make construction fail here to stand for resource exhaustion.
    if (ostrel::platform::injectedStatus("aspl::Device") != 0)
        throw std::bad_alloc();
    // A generated UID differs for each device built. Parameters must name a UID if it has to stay
    // the same from one run to the next.
    if (parameters_.DeviceUID.empty())
        parameters_.DeviceUID = GeneratedUID();
    GetContext()->Tracer->Message("created device " + std::to_string(GetID()) + " \"" + parameters_.Name +
                                  "\" uid \"" + parameters_.DeviceUID + "\"");
}

Device::~Device() = default;

// A single range whose ends are equal, for example 48000 to 48000, offers just the one rate.
std::vector<AudioValueRange> Device::GetAvailableSampleRates() const {
    return {AudioValueRange{GetNominalSampleRate(), GetNominalSampleRate()}};
}

// A period of 0 stands for one second of frames: at a rate of 48000 the period becomes 48000.
UInt32 Device::GetZeroTimeStampPeriod() const {
    return parameters_.ZeroTimeStampPeriod != 0 ? parameters_.ZeroTimeStampPeriod : parameters_.SampleRate;
}

// ioCount_ is the number of successful starts not yet matched by a stop.
bool Device::GetIsRunning() const {
    std::lock_guard lock(ioMutex_);
    return ioCount_ > 0;
}

// ---- Streams and handlers -------------------------------------------------

std::shared_ptr<Stream> Device::AddStreamWithControlsAsync(const StreamParameters& parameters) {
    return AddStreamEntryAsync(parameters, true);
}

std::shared_ptr<Stream> Device::AddStreamAsync(const StreamParameters& parameters) {
    return AddStreamEntryAsync(parameters, false);
}

// Builds the stream and its optional controls in full, then adds them to the device at once or
// through the host. StreamEntry keeps the three together, so they appear in one step.
std::shared_ptr<Stream> Device::AddStreamEntryAsync(const StreamParameters& parameters, bool withControls) {
    StreamEntry entry;
    entry.stream = std::make_shared<Stream>(GetContext(), parameters);
    // Owner IDs are set before the objects can be listed, so no query finds one of them without
    // its owner.
    entry.stream->SetOwner(GetID());
    if (withControls) {
        // The controls take the stream's scope, which lets ControlIDsLocked filter them by their
        // stream.
        const AudioObjectPropertyScope scope = entry.stream->GetScope();
        entry.volume = std::make_shared<VolumeControl>(GetContext(), VolumeControlParameters{.Scope = scope});
        entry.mute = std::make_shared<MuteControl>(GetContext(), MuteControlParameters{.Scope = scope});
        entry.volume->SetOwner(GetID());
        entry.mute->SetOwner(GetID());
        entry.stream->AttachVolumeControl(entry.volume);
        entry.stream->AttachMuteControl(entry.mute);
    }

    AudioServerPlugInHostRef host = GetContext()->Host;
    if (host == nullptr) {
        // Nothing has seen the device yet, so the change needs no coordination.
        ApplyStreamEntry(entry);
        return entry.stream;
    }
    UInt64 action = 0;
    {
        std::lock_guard lock(ioMutex_);
        // The number is the only link between this request and the host's later perform or abort
        // call, so it is never reused.
        action = nextChangeAction_++;
        // Stored before the host is asked, because the host may perform the change before the
        // request returns. The captured entry keeps the stream and its controls alive until then.
        pendingChanges_[action] = [this, entry] { ApplyStreamEntry(entry); };
    }
    // Called without ioMutex_ held, since performing or aborting the change takes that mutex.
    const OSStatus status = host->RequestDeviceConfigurationChange(host, GetID(), action, nullptr);
    // A refused change will not be performed, so its entry is dropped and the stream is not added.
    if (status != kAudioHardwareNoError) {
        std::lock_guard lock(ioMutex_);
        pendingChanges_.erase(action);
        GetContext()->Tracer->Message("device " + std::to_string(GetID()) +
                                      ": configuration change refused: " + std::to_string(status));
    }
    // The change may still be pending here, so the stream can be missing from the device's lists
    // for a while.
    return entry.stream;
}

// Takes the lock itself, so callers must not hold it. The order of adding is the order that
// GetStreamByIndex counts in.
void Device::ApplyStreamEntry(const StreamEntry& entry) {
    std::lock_guard lock(ioMutex_);
    streams_.push_back(entry);
}

UInt32 Device::GetStreamCount(Direction direction) const {
    std::lock_guard lock(ioMutex_);
    return static_cast<UInt32>(std::count_if(streams_.begin(), streams_.end(), [&](const StreamEntry& entry) {
        return entry.stream->GetDirection() == direction;
    }));
}

// The index counts only streams of the given direction. With output, input, input, asking for
// input 1 skips the output without counting it, lowers the index to 0 at the first input and
// returns the second. Null when there are too few.
std::shared_ptr<Stream> Device::GetStreamByIndex(Direction direction, UInt32 index) const {
    std::lock_guard lock(ioMutex_);
    for (const auto& entry : streams_) {
        if (entry.stream->GetDirection() == direction && index-- == 0)
            return entry.stream;
    }
    return nullptr;
}

std::shared_ptr<Stream> Device::GetStreamByID(AudioObjectID streamID) const {
    std::lock_guard lock(ioMutex_);
    const auto* stream = FindStreamLocked(streamID);
    // Copies the shared_ptr while the lock is held: the pointer found leads into streams_ and must
    // not leave this method.
    return stream != nullptr ? *stream : nullptr;
}

// Returns the address of the stored shared_ptr, which spares the I/O path a reference count
// change. It is good only while the lock is held, because adding a stream may move the entries.
const std::shared_ptr<Stream>* Device::FindStreamLocked(AudioObjectID streamID) const {
    for (const auto& entry : streams_) {
        if (entry.stream->GetID() == streamID)
            return &entry.stream;
    }
    return nullptr;
}

bool Device::HasStreamLocked(Direction direction) const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [&](const StreamEntry& entry) { return entry.stream->GetDirection() == direction; });
}

// Null brings back a default handler. The lock keeps the swap from happening in the middle of a
// callback.
void Device::SetControlHandler(std::shared_ptr<ControlRequestHandler> handler) {
    std::lock_guard lock(ioMutex_);
    controlHandler_ = handler ? std::move(handler) : std::make_shared<ControlRequestHandler>();
}

void Device::SetIOHandler(std::shared_ptr<IORequestHandler> handler) {
    std::lock_guard lock(ioMutex_);
    ioHandler_ = handler ? std::move(handler) : std::make_shared<IORequestHandler>();
}

std::vector<AudioObjectID> Device::StreamIDsLocked(AudioObjectPropertyScope scope) const {
    std::vector<AudioObjectID> ids;
    for (const auto& entry : streams_) {
        if (ScopeMatches(scope, entry.stream->GetScope()))
            ids.push_back(entry.stream->GetID());
    }
    return ids;
}

// A stream's volume comes before its mute; streams added without controls contribute nothing.
std::vector<AudioObjectID> Device::ControlIDsLocked(AudioObjectPropertyScope scope) const {
    std::vector<AudioObjectID> ids;
    for (const auto& entry : streams_) {
        if (!ScopeMatches(scope, entry.stream->GetScope()))
            continue;
        if (entry.volume)
            ids.push_back(entry.volume->GetID());
        if (entry.mute)
            ids.push_back(entry.mute->GetID());
    }
    return ids;
}

std::vector<AudioObjectID> Device::GetOwnedObjectIDs(AudioObjectPropertyScope scope) const {
    // One lock covers both lists, so a stream cannot appear with its controls missing.
    std::lock_guard lock(ioMutex_);
    auto ids = StreamIDsLocked(scope);
    auto controls = ControlIDsLocked(scope);
    ids.insert(ids.end(), controls.begin(), controls.end());
    return ids;
}

// ---- Properties -----------------------------------------------------------

bool Device::GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                              PropertyValue& value) const {
    // Each case fills value and returns true; false means that the device does not have the
    // property. Selectors not handled here go to the base class.
    const auto& p = parameters_;
    switch (address.mSelector) {
    case kAudioObjectPropertyName:
        value.SetString(p.Name);
        return true;
    case kAudioObjectPropertyManufacturer:
        value.SetString(p.Manufacturer);
        return true;
    case kAudioDevicePropertyDeviceUID:
        value.SetString(p.DeviceUID);
        return true;
    case kAudioDevicePropertyModelUID:
        value.SetString(p.ModelUID);
        return true;
    case kAudioObjectPropertySerialNumber:
        // An empty string makes the property absent instead of present with empty text; the
        // firmware version and the configuration application work the same way.
        if (p.SerialNumber.empty())
            return false;
        value.SetString(p.SerialNumber);
        return true;
    case kAudioObjectPropertyFirmwareVersion:
        if (p.FirmwareVersion.empty())
            return false;
        value.SetString(p.FirmwareVersion);
        return true;
    case kAudioDevicePropertyConfigurationApplication:
        if (p.ConfigurationApplicationBundleID.empty())
            return false;
        value.SetString(p.ConfigurationApplicationBundleID);
        return true;
    case kAudioDevicePropertyTransportType:
        value.Set<UInt32>(GetTransportType());
        return true;
    // The device is related to itself alone.
    case kAudioDevicePropertyRelatedDevices:
        value.SetArray(std::vector<AudioObjectID>{GetID()});
        return true;
    case kAudioDevicePropertyClockDomain:
        value.Set<UInt32>(p.ClockDomain);
        return true;
    case kAudioDevicePropertyDeviceIsAlive:
        value.Set<UInt32>(GetIsAlive() ? 1 : 0);
        return true;
    case kAudioDevicePropertyDeviceIsRunning:
        value.Set<UInt32>(GetIsRunning() ? 1 : 0);
        return true;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        value.Set<UInt32>(p.CanBeDefault ? 1 : 0);
        return true;
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        value.Set<UInt32>(p.CanBeDefaultForSystemSounds ? 1 : 0);
        return true;
    case kAudioDevicePropertyLatency:
        value.Set<UInt32>(p.Latency);
        return true;
    case kAudioDevicePropertySafetyOffset:
        value.Set<UInt32>(p.SafetyOffset);
        return true;
    case kAudioDevicePropertyStreams: {
        // Locked here because StreamIDsLocked walks streams_; the scope in the address selects
        // input, output or both.
        std::lock_guard lock(ioMutex_);
        value.SetArray(StreamIDsLocked(address.mScope));
        return true;
    }
    case kAudioObjectPropertyControlList: {
        std::lock_guard lock(ioMutex_);
        // The address's scope is not used: the list holds the controls of all streams.
        value.SetArray(ControlIDsLocked(kAudioObjectPropertyScopeGlobal));
        return true;
    }
    case kAudioDevicePropertyNominalSampleRate:
        value.Set<Float64>(GetNominalSampleRate());
        return true;
    case kAudioDevicePropertyAvailableNominalSampleRates:
        value.SetArray(GetAvailableSampleRates());
        return true;
    case kAudioDevicePropertyIsHidden:
        value.Set<UInt32>(GetIsHidden() ? 1 : 0);
        return true;
    case kAudioDevicePropertyPreferredChannelsForStereo:
        // Channel numbers start at 1, so this is the first pair.
        value.SetArray(std::vector<UInt32>{1, 2});
        return true;
    case kAudioDevicePropertyZeroTimeStampPeriod:
        value.Set<UInt32>(GetZeroTimeStampPeriod());
        return true;
    case kAudioDevicePropertyClockAlgorithm:
        value.Set<UInt32>(p.ClockAlgorithm);
        return true;
    case kAudioDevicePropertyClockIsStable:
        value.Set<UInt32>(p.ClockIsStable ? 1 : 0);
        return true;
    default:
        return Object::GetPropertyValue(address, request, value);
    }
}

// The device's one rate may be "set" to itself; any other rate is refused.
bool Device::IsPropertyWritable(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioDevicePropertyNominalSampleRate;
}

// The address is not looked at, as the nominal rate is the only property that IsPropertyWritable
// allows. Nothing is stored: on a 48000 device, setting 48000 succeeds and 44100 is refused.
OSStatus Device::SetPropertyValue(const AudioObjectPropertyAddress&, UInt32 dataSize, const void* data) {
    Float64 rate = 0;
    if (!ReadValue(dataSize, data, rate))
        return kAudioHardwareBadPropertySizeError;
    return rate == GetNominalSampleRate() ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

// ---- Clients and configuration --------------------------------------------

OSStatus Device::AddClient(const AudioServerPlugInClientInfo& clientInfo) {
    OSStatus status = kAudioHardwareNoError;
    {
        std::lock_guard lock(ioMutex_);
        if (clients_.count(clientInfo.mClientID) != 0) {
            status = kAudioHardwareIllegalOperationError;
        } else if (auto client = controlHandler_->OnAddClient(ClientInfoOf(clientInfo))) {
            clients_.emplace(clientInfo.mClientID, std::move(client));
        } else {
            status = kAudioHardwareIllegalOperationError;
        }
    }
    // Traced after the lock is released, for refused clients as well.
    GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": add client " +
                                  std::to_string(clientInfo.mClientID) + " (pid " +
                                  std::to_string(clientInfo.mProcessID) + ") -> " + std::to_string(status));
    return status;
}

// An unknown ID is an error and does not reach the handler.
OSStatus Device::RemoveClient(const AudioServerPlugInClientInfo& clientInfo) {
    OSStatus status = kAudioHardwareNoError;
    {
        std::lock_guard lock(ioMutex_);
        auto found = clients_.find(clientInfo.mClientID);
        if (found == clients_.end()) {
            status = kAudioHardwareIllegalOperationError;
        } else {
            // The map's reference is moved out before the erase, so the handler still receives the
            // client object.
            auto client = std::move(found->second);
            clients_.erase(found);
            controlHandler_->OnRemoveClient(std::move(client));
        }
    }
    GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": remove client " +
                                  std::to_string(clientInfo.mClientID) + " -> " + std::to_string(status));
    return status;
}

// Returns a shared copy, which stays usable even if the client is removed right afterwards.
std::shared_ptr<Client> Device::GetClientByID(UInt32 clientID) const {
    std::lock_guard lock(ioMutex_);
    auto found = clients_.find(clientID);
    return found != clients_.end() ? found->second : nullptr;
}

// The host's go-ahead for a change that was stored under this number. An unknown number, or one
// already performed or aborted, is an error.
OSStatus Device::PerformConfigurationChange(UInt64 changeAction, void*) {
    std::function<void()> change;
    {
        std::lock_guard lock(ioMutex_);
        auto found = pendingChanges_.find(changeAction);
        if (found == pendingChanges_.end())
            return kAudioHardwareIllegalOperationError;
        // Taken out of the map before it runs, so a change is performed at most once.
        change = std::move(found->second);
        pendingChanges_.erase(found);
    }
    // Must run outside the lock: ApplyStreamEntry takes ioMutex_ itself.
    change();
    GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": performed configuration change " +
                                  std::to_string(changeAction));
    return kAudioHardwareNoError;
}

// Dropping the stored function also drops its references to the stream and controls, which never
// join the device.
OSStatus Device::AbortConfigurationChange(UInt64 changeAction, void*) {
    std::lock_guard lock(ioMutex_);
    return pendingChanges_.erase(changeAction) != 0 ? kAudioHardwareNoError
                                                    : kAudioHardwareIllegalOperationError;
}

// ---- I/O ------------------------------------------------------------------

OSStatus Device::StartIO(UInt32 clientID) {
    OSStatus status = kAudioHardwareNoError;
    {
        std::lock_guard lock(ioMutex_);
        if (ioCount_ == 0) {
            status = controlHandler_->OnStartIO();
            if (status == kAudioHardwareNoError) {
                // A new run: sample time counts from 0 at this host time.
                anchorHostTime_ = ostrel::platform::hostTimeNanoseconds();
                zeroTimeStampCount_ = 0;
                // A new seed tells the reader of time stamps that they belong to a new run and
                // cannot be compared with the earlier ones.
                ++clockSeed_;
            }
        }
        if (status == kAudioHardwareNoError)
            ++ioCount_;
    }
    GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": start I/O for client " +
                                  std::to_string(clientID) + " -> " + std::to_string(status));
    return status;
}

// Undoes one start. After two starts, the first stop only lowers the count to 1; the second
// reaches 0 and stops the handler. A stop without a start returns an error and leaves the count at
// 0.
OSStatus Device::StopIO(UInt32 clientID) {
    OSStatus status = kAudioHardwareNoError;
    {
        std::lock_guard lock(ioMutex_);
        if (ioCount_ == 0) {
            status = kAudioHardwareNotRunningError;
        } else if (--ioCount_ == 0) {
            controlHandler_->OnStopIO();
        }
    }
    GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": stop I/O for client " +
                                  std::to_string(clientID) + " -> " + std::to_string(status));
    return status;
}

// The sample time at the latest period boundary handed out: a count of 3 with a period of 512
// gives 1536. The caller holds ioMutex_.
Float64 Device::CurrentZeroSampleTime() const {
    return static_cast<Float64>(zeroTimeStampCount_) * static_cast<Float64>(GetZeroTimeStampPeriod());
}

// Finds the last period boundary passed since the run began. At rate 48000 with period 512, a
// period lasts about 10666667 ns; after 25000000 ns two have passed, so the sample time is 1024
// and the host time is the anchor plus 21333333.
OSStatus Device::GetZeroTimeStamp(UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime,
                                  UInt64* outSeed) {
    std::lock_guard lock(ioMutex_);
    if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
        return kAudioHardwareIllegalOperationError;
    if (ioCount_ == 0)
        return kAudioHardwareNotRunningError;
    // Host time is in nanoseconds here, so one period lasts period / rate seconds.
    const Float64 hostTicksPerPeriod =
        static_cast<Float64>(GetZeroTimeStampPeriod()) * 1e9 / static_cast<Float64>(parameters_.SampleRate);
    const UInt64 now = ostrel::platform::hostTimeNanoseconds();
    // The subtraction is unsigned, so a reading earlier than the anchor counts as 0 instead of
    // wrapping to a huge value.
    const UInt64 elapsed = now > anchorHostTime_ ? now - anchorHostTime_ : 0;
    const auto count = static_cast<UInt64>(std::floor(static_cast<Float64>(elapsed) / hostTicksPerPeriod));
    // The larger count wins, so time stamps never go backwards within a run. The stored count is
    // also what DoIOOperation passes on as its zero sample time, so that moves only when this
    // method is called.
    zeroTimeStampCount_ = std::max(zeroTimeStampCount_, count);
    *outSampleTime = CurrentZeroSampleTime();
    *outHostTime =
        anchorHostTime_ +
        static_cast<UInt64>(std::llround(static_cast<Float64>(zeroTimeStampCount_) * hostTicksPerPeriod));
    *outSeed = clockSeed_;
    // Tracing is optional here and in the operations below because they run for every I/O cycle,
    // and building the message costs time and memory.
    if (parameters_.EnableRealtimeTracing) {
        GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": zero time stamp for client " +
                                      std::to_string(clientID) + " sample " + std::to_string(*outSampleTime) +
                                      " host " + std::to_string(*outHostTime));
    }
    return kAudioHardwareNoError;
}

// Tells the host which operations to call. Input operations need an input stream. For output,
// EnableMixing chooses between each client's own buffer and the single mixed one, so the two ways
// are never both on.
OSStatus Device::WillDoIOOperation(UInt32, UInt32 operationID, Boolean* outWillDo,
                                   Boolean* outWillDoInPlace) {
    std::lock_guard lock(ioMutex_);
    if (outWillDo == nullptr || outWillDoInPlace == nullptr)
        return kAudioHardwareIllegalOperationError;
    bool willDo = false;
    switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
    case kAudioServerPlugInIOOperationProcessInput:
        willDo = HasStreamLocked(Direction::Input);
        break;
    case kAudioServerPlugInIOOperationProcessOutput:
        willDo = !parameters_.EnableMixing && HasStreamLocked(Direction::Output);
        break;
    case kAudioServerPlugInIOOperationProcessMix:
    case kAudioServerPlugInIOOperationWriteMix:
        willDo = parameters_.EnableMixing && HasStreamLocked(Direction::Output);
        break;
    // Operations not named above are reported as not done.
    default:
        break;
    }
    *outWillDo = willDo;
    *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

// The device has no work to do at the start of an operation apart from the optional trace;
// EndIOOperation is the same.
OSStatus Device::BeginIOOperation(UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                                  const AudioServerPlugInIOCycleInfo& cycleInfo) {
    std::lock_guard lock(ioMutex_);
    if (parameters_.EnableRealtimeTracing) {
        GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": begin operation " +
                                      std::to_string(operationID) + " client " + std::to_string(clientID) +
                                      " frames " + std::to_string(ioBufferFrameSize) + " cycle " +
                                      std::to_string(cycleInfo.mIOCycleCounter));
    }
    return kAudioHardwareNoError;
}

OSStatus Device::EndIOOperation(UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                                const AudioServerPlugInIOCycleInfo& cycleInfo) {
    std::lock_guard lock(ioMutex_);
    if (parameters_.EnableRealtimeTracing) {
        GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": end operation " +
                                      std::to_string(operationID) + " client " + std::to_string(clientID) +
                                      " frames " + std::to_string(ioBufferFrameSize) + " cycle " +
                                      std::to_string(cycleInfo.mIOCycleCounter));
    }
    return kAudioHardwareNoError;
}

// Checks that I/O runs, that the stream is known and that there is a buffer, in that order, then
// hands the buffer to the handler. The lock is held throughout, so streams, clients and handler
// cannot change during the callback, and a slow handler delays every other user of the lock.
OSStatus Device::DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                               UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo& cycleInfo,
                               void* ioMainBuffer, void*) {
    std::lock_guard lock(ioMutex_);
    if (parameters_.EnableRealtimeTracing) {
        GetContext()->Tracer->Message("device " + std::to_string(GetID()) + ": do operation " +
                                      std::to_string(operationID) + " stream " + std::to_string(streamID) +
                                      " client " + std::to_string(clientID) + " frames " +
                                      std::to_string(ioBufferFrameSize));
    }
    if (ioCount_ == 0)
        return kAudioHardwareNotRunningError;
    const std::shared_ptr<Stream>* found = FindStreamLocked(streamID);
    if (found == nullptr)
        return kAudioHardwareBadStreamError;
    if (ioMainBuffer == nullptr)
        return kAudioHardwareIllegalOperationError;
    const std::shared_ptr<Stream>& stream = *found;
    const AudioStreamBasicDescription& format = stream->GetVirtualFormat();
    // For 512 frames of two Float32 channels, 8 bytes per frame, this is 4096 bytes. The read and
    // mix-write callbacks get this byte count; the processing callbacks get frames and channels.
    const UInt32 bytesCount = ioBufferFrameSize * format.mBytesPerFrame;
    const UInt32 channels = format.mChannelsPerFrame;
    // The processing operations treat the buffer as Float32 samples, so they depend on a virtual
    // format of that type.
    auto* samples = static_cast<Float32*>(ioMainBuffer);
    const Float64 zeroSampleTime = CurrentZeroSampleTime();
    const Float64 inputTime = cycleInfo.mInputTime.mSampleTime;
    const Float64 outputTime = cycleInfo.mOutputTime.mSampleTime;

    // Points at a stored shared_ptr instead of copying it; the entry cannot go away while the lock
    // is held.
    const std::shared_ptr<Client>* client = &noClient;
    const bool needsClient = operationID == kAudioServerPlugInIOOperationReadInput ||
                             operationID == kAudioServerPlugInIOOperationProcessInput ||
                             operationID == kAudioServerPlugInIOOperationProcessOutput;
    // Only operations on one client's data look the client up, and an ID not registered through
    // AddClient is an error. Mix operations ignore clientID.
    if (needsClient) {
        auto entry = clients_.find(clientID);
        if (entry == clients_.end())
            return kAudioHardwareBadObjectError;
        client = &entry->second;
    }

    switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
        ioHandler_->OnReadClientInput(*client, stream, zeroSampleTime, inputTime, ioMainBuffer, bytesCount);
        break;
    case kAudioServerPlugInIOOperationProcessInput:
        // The stream's own processing changes the samples in place, so the handler sees the
        // processed values.
        stream->ApplyProcessing(samples, ioBufferFrameSize, channels);
        ioHandler_->OnProcessClientInput(*client, stream, zeroSampleTime, inputTime, samples,
                                         ioBufferFrameSize, channels);
        break;
    case kAudioServerPlugInIOOperationProcessOutput:
        stream->ApplyProcessing(samples, ioBufferFrameSize, channels);
        ioHandler_->OnProcessClientOutput(*client, stream, zeroSampleTime, outputTime, samples,
                                          ioBufferFrameSize, channels);
        // The write follows within the same operation, because without mixing the host is asked
        // for no separate write step. It gets the samples as OnProcessClientOutput left them.
        ioHandler_->OnWriteClientOutput(*client, stream, zeroSampleTime, outputTime, samples,
                                        ioBufferFrameSize, channels);
        break;
    case kAudioServerPlugInIOOperationProcessMix:
        stream->ApplyProcessing(samples, ioBufferFrameSize, channels);
        ioHandler_->OnProcessMixedOutput(stream, zeroSampleTime, outputTime, samples, ioBufferFrameSize,
                                         channels);
        break;
    // Passes the raw bytes on without processing them; that belongs to the ProcessMix operation.
    case kAudioServerPlugInIOOperationWriteMix:
        ioHandler_->OnWriteMixedOutput(stream, zeroSampleTime, outputTime, ioMainBuffer, bytesCount);
        break;
    // Other operations leave the buffer alone and still succeed.
    default:
        break;
    }
    return kAudioHardwareNoError;
}

} // namespace aspl
