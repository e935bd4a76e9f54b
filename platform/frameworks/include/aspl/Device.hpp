// An audio device: publishes its parameters, owns its streams and their
// controls, keeps its clients, runs its clock while I/O is started and routes
// the I/O operations of each cycle to its request handlers.
#pragma once

#include <aspl/Client.hpp>
#include <aspl/ControlRequestHandler.hpp>
#include <aspl/Direction.hpp>
#include <aspl/IORequestHandler.hpp>
#include <aspl/Object.hpp>
#include <aspl/Stream.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace aspl {

struct DeviceParameters {
    std::string Name = "libASPL Device";
    std::string Manufacturer = "libASPL";
    // Published verbatim; an empty UID is replaced by a generated one.
    std::string DeviceUID;
    std::string ModelUID = "libaspl";
    std::string SerialNumber;
    std::string FirmwareVersion;
    std::string IconURL;
    // Bundle identifier of the application that configures the device.
    std::string ConfigurationApplicationBundleID;
    bool CanBeDefault = true;
    bool CanBeDefaultForSystemSounds = true;
    UInt32 SampleRate = 44100;
    UInt32 ChannelCount = 2;
    UInt32 Latency = 0;
    UInt32 SafetyOffset = 0;
    // Frames between two zero time stamps; 0 stands for one second (the sample rate).
    UInt32 ZeroTimeStampPeriod = 0;
    bool ClockIsStable = true;
    UInt32 ClockAlgorithm = kAudioDeviceClockAlgorithmSimpleIIR;
    UInt32 ClockDomain = 0;
    // The server mixes all clients' output and hands the device one mix.
    bool EnableMixing = true;
    // Also trace the zero time stamp query and each step of the I/O operations.
    bool EnableRealtimeTracing = false;
};

// Threads: property calls, clients and configuration from the audio server's
// non-real-time threads; the zero time stamp and the I/O operations from its
// real-time I/O thread. The device's recursive I/O lock is held around
// starting and stopping I/O, the zero time stamp query and each announce,
// begin, perform and end step; the handlers run inside it.
class Device : public Object {
public:
    Device(std::shared_ptr<const Context> context, const DeviceParameters& parameters = {});
    ~Device() override;

    const std::string& GetName() const { return parameters_.Name; }
    const std::string& GetManufacturer() const { return parameters_.Manufacturer; }
    const std::string& GetDeviceUID() const { return parameters_.DeviceUID; }
    const std::string& GetModelUID() const { return parameters_.ModelUID; }
    const std::string& GetSerialNumber() const { return parameters_.SerialNumber; }
    const std::string& GetFirmwareVersion() const { return parameters_.FirmwareVersion; }
    const std::string& GetIconURL() const { return parameters_.IconURL; }
    const std::string& GetConfigurationApplicationBundleID() const {
        return parameters_.ConfigurationApplicationBundleID;
    }
    bool GetCanBeDefaultDevice() const { return parameters_.CanBeDefault; }
    bool GetCanBeDefaultSystemDevice() const { return parameters_.CanBeDefaultForSystemSounds; }
    UInt32 GetTransportType() const { return kAudioDeviceTransportTypeVirtual; }
    Float64 GetNominalSampleRate() const { return parameters_.SampleRate; }
    std::vector<AudioValueRange> GetAvailableSampleRates() const;
    UInt32 GetPreferredChannelCount() const { return parameters_.ChannelCount; }
    UInt32 GetLatency() const { return parameters_.Latency; }
    UInt32 GetSafetyOffset() const { return parameters_.SafetyOffset; }
    UInt32 GetZeroTimeStampPeriod() const;
    bool GetClockIsStable() const { return parameters_.ClockIsStable; }
    UInt32 GetClockAlgorithm() const { return parameters_.ClockAlgorithm; }
    UInt32 GetClockDomain() const { return parameters_.ClockDomain; }
    bool GetIsAlive() const { return true; }
    bool GetIsHidden() const { return false; }
    bool GetIsRunning() const;
    bool GetEnableRealtimeTracing() const { return parameters_.EnableRealtimeTracing; }

    // Adds a stream and, in its scope, a volume and a mute control attached to
    // it. While no audio server is attached the change is applied at once;
    // afterwards it is requested from the server as a configuration change and
    // applied when the server performs it. Returns the new stream either way.
    std::shared_ptr<Stream> AddStreamWithControlsAsync(const StreamParameters& parameters);
    // The same without controls.
    std::shared_ptr<Stream> AddStreamAsync(const StreamParameters& parameters);

    UInt32 GetStreamCount(Direction direction) const;
    std::shared_ptr<Stream> GetStreamByIndex(Direction direction, UInt32 index) const;
    std::shared_ptr<Stream> GetStreamByID(AudioObjectID streamID) const;

    // The device keeps both references; without them it uses the base handlers.
    void SetControlHandler(std::shared_ptr<ControlRequestHandler> handler);
    void SetIOHandler(std::shared_ptr<IORequestHandler> handler);

    std::vector<AudioObjectID> GetOwnedObjectIDs(AudioObjectPropertyScope scope) const override;

    // ---- Called by the driver, with the audio server's arguments ----------
    OSStatus AddClient(const AudioServerPlugInClientInfo& clientInfo);
    OSStatus RemoveClient(const AudioServerPlugInClientInfo& clientInfo);
    std::shared_ptr<Client> GetClientByID(UInt32 clientID) const;

    OSStatus PerformConfigurationChange(UInt64 changeAction, void* changeInfo);
    OSStatus AbortConfigurationChange(UInt64 changeAction, void* changeInfo);

    OSStatus StartIO(UInt32 clientID);
    OSStatus StopIO(UInt32 clientID);
    // Real-time safe apart from the I/O lock.
    OSStatus GetZeroTimeStamp(UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
    OSStatus WillDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                               Boolean* outWillDoInPlace);
    OSStatus BeginIOOperation(UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo& cycleInfo);
    OSStatus DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                           UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo& cycleInfo,
                           void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus EndIOOperation(UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo& cycleInfo);

protected:
    bool GetPropertyValue(const AudioObjectPropertyAddress& address, const PropertyRequest& request,
                          PropertyValue& value) const override;
    bool IsPropertyWritable(const AudioObjectPropertyAddress& address) const override;
    OSStatus SetPropertyValue(const AudioObjectPropertyAddress& address, UInt32 dataSize,
                              const void* data) override;

private:
    struct StreamEntry {
        std::shared_ptr<Stream> stream;
        std::shared_ptr<VolumeControl> volume;
        std::shared_ptr<MuteControl> mute;
    };

    std::shared_ptr<Stream> AddStreamEntryAsync(const StreamParameters& parameters, bool withControls);
    void ApplyStreamEntry(const StreamEntry& entry);
    // The stream of `streamID` with the I/O lock held; null when unknown.
    const std::shared_ptr<Stream>* FindStreamLocked(AudioObjectID streamID) const;
    std::vector<AudioObjectID> ControlIDsLocked(AudioObjectPropertyScope scope) const;
    std::vector<AudioObjectID> StreamIDsLocked(AudioObjectPropertyScope scope) const;
    bool HasStreamLocked(Direction direction) const;
    Float64 CurrentZeroSampleTime() const;

    DeviceParameters parameters_;

    // Guards everything below: the lock the I/O path takes anyway, so the
    // structures it reads cannot change under it.
    mutable std::recursive_mutex ioMutex_;
    std::vector<StreamEntry> streams_;
    std::map<UInt32, std::shared_ptr<Client>> clients_;
    std::shared_ptr<ControlRequestHandler> controlHandler_;
    std::shared_ptr<IORequestHandler> ioHandler_;
    // Configuration changes waiting for the server to perform them, by action.
    std::map<UInt64, std::function<void()>> pendingChanges_;
    UInt64 nextChangeAction_ = 1;

    // The clock, valid while ioCount_ > 0.
    UInt32 ioCount_ = 0;
    UInt64 anchorHostTime_ = 0;
    UInt64 zeroTimeStampCount_ = 0;
    UInt64 clockSeed_ = 1;
};

} // namespace aspl
