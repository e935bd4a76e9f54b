#include <aspl/Driver.hpp>

#include <OstrelPlatform/AsplDriverReference.hpp>

#include <cstring>
#include <string>

namespace aspl {

namespace {

bool SameUUID(const REFIID& bytes, CFUUIDRef uuid) {
    const CFUUIDBytes wanted = CFUUIDGetUUIDBytes(uuid);
    return std::memcmp(&bytes, &wanted, sizeof wanted) == 0;
}

Driver* From(const void* reference) {
    return ostrel::platform::driverFromReference(reference);
}

std::shared_ptr<Device> DeviceOf(AudioServerPlugInDriverRef reference, AudioObjectID deviceID) {
    Driver* driver = From(reference);
    return driver != nullptr ? driver->FindDevice(deviceID) : nullptr;
}

// ---- The interface table: each entry finds its driver and forwards --------

HRESULT QueryInterfaceEntry(void* reference, REFIID uuid, LPVOID* outInterface) {
    Driver* driver = From(reference);
    return driver != nullptr ? driver->QueryInterface(uuid, outInterface) : E_POINTER;
}

ULONG AddRefEntry(void* reference) {
    Driver* driver = From(reference);
    return driver != nullptr ? driver->AddRef() : 0;
}

ULONG ReleaseEntry(void* reference) {
    Driver* driver = From(reference);
    return driver != nullptr ? driver->Release() : 0;
}

OSStatus InitializeEntry(AudioServerPlugInDriverRef reference, AudioServerPlugInHostRef host) {
    Driver* driver = From(reference);
    return driver != nullptr ? driver->Initialize(host) : kAudioHardwareBadObjectError;
}

OSStatus CreateDeviceEntry(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                           AudioObjectID*) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDeviceEntry(AudioServerPlugInDriverRef, AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus AddDeviceClientEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID,
                              const AudioServerPlugInClientInfo* clientInfo) {
    auto device = DeviceOf(reference, deviceID);
    if (device == nullptr)
        return kAudioHardwareBadDeviceError;
    return clientInfo != nullptr ? device->AddClient(*clientInfo) : kAudioHardwareIllegalOperationError;
}

OSStatus RemoveDeviceClientEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID,
                                 const AudioServerPlugInClientInfo* clientInfo) {
    auto device = DeviceOf(reference, deviceID);
    if (device == nullptr)
        return kAudioHardwareBadDeviceError;
    return clientInfo != nullptr ? device->RemoveClient(*clientInfo) : kAudioHardwareIllegalOperationError;
}

OSStatus PerformDeviceConfigurationChangeEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID,
                                               UInt64 changeAction, void* changeInfo) {
    auto device = DeviceOf(reference, deviceID);
    return device != nullptr ? device->PerformConfigurationChange(changeAction, changeInfo)
                             : kAudioHardwareBadDeviceError;
}

OSStatus AbortDeviceConfigurationChangeEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID,
                                             UInt64 changeAction, void* changeInfo) {
    auto device = DeviceOf(reference, deviceID);
    return device != nullptr ? device->AbortConfigurationChange(changeAction, changeInfo)
                             : kAudioHardwareBadDeviceError;
}

Boolean HasPropertyEntry(AudioServerPlugInDriverRef reference, AudioObjectID objectID, pid_t clientPID,
                         const AudioObjectPropertyAddress* address) {
    Driver* driver = From(reference);
    auto object = driver != nullptr ? driver->FindObject(objectID) : nullptr;
    return object != nullptr && address != nullptr && object->HasProperty(clientPID, *address);
}

OSStatus IsPropertySettableEntry(AudioServerPlugInDriverRef reference, AudioObjectID objectID,
                                 pid_t clientPID, const AudioObjectPropertyAddress* address,
                                 Boolean* outIsSettable) {
    Driver* driver = From(reference);
    auto object = driver != nullptr ? driver->FindObject(objectID) : nullptr;
    if (object == nullptr)
        return kAudioHardwareBadObjectError;
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    return object->IsPropertySettable(clientPID, *address, outIsSettable);
}

OSStatus GetPropertyDataSizeEntry(AudioServerPlugInDriverRef reference, AudioObjectID objectID,
                                  pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize) {
    Driver* driver = From(reference);
    auto object = driver != nullptr ? driver->FindObject(objectID) : nullptr;
    if (object == nullptr)
        return kAudioHardwareBadObjectError;
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    return object->GetPropertyDataSize(clientPID, *address, qualifierDataSize, qualifierData, outDataSize);
}

OSStatus GetPropertyDataEntry(AudioServerPlugInDriverRef reference, AudioObjectID objectID, pid_t clientPID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize,
                              void* outData) {
    Driver* driver = From(reference);
    auto object = driver != nullptr ? driver->FindObject(objectID) : nullptr;
    if (object == nullptr)
        return kAudioHardwareBadObjectError;
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    return object->GetPropertyData(clientPID, *address, qualifierDataSize, qualifierData, inDataSize,
                                   outDataSize, outData);
}

OSStatus SetPropertyDataEntry(AudioServerPlugInDriverRef reference, AudioObjectID objectID, pid_t clientPID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 inDataSize, const void* inData) {
    Driver* driver = From(reference);
    auto object = driver != nullptr ? driver->FindObject(objectID) : nullptr;
    if (object == nullptr)
        return kAudioHardwareBadObjectError;
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    return object->SetPropertyData(clientPID, *address, qualifierDataSize, qualifierData, inDataSize, inData);
}

OSStatus StartIOEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID, UInt32 clientID) {
    auto device = DeviceOf(reference, deviceID);
    return device != nullptr ? device->StartIO(clientID) : kAudioHardwareBadDeviceError;
}

OSStatus StopIOEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID, UInt32 clientID) {
    auto device = DeviceOf(reference, deviceID);
    return device != nullptr ? device->StopIO(clientID) : kAudioHardwareBadDeviceError;
}

OSStatus GetZeroTimeStampEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID, UInt32 clientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
    auto device = DeviceOf(reference, deviceID);
    return device != nullptr ? device->GetZeroTimeStamp(clientID, outSampleTime, outHostTime, outSeed)
                             : kAudioHardwareBadDeviceError;
}

OSStatus WillDoIOOperationEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID, UInt32 clientID,
                                UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
    auto device = DeviceOf(reference, deviceID);
    return device != nullptr ? device->WillDoIOOperation(clientID, operationID, outWillDo, outWillDoInPlace)
                             : kAudioHardwareBadDeviceError;
}

OSStatus BeginIOOperationEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* cycleInfo) {
    auto device = DeviceOf(reference, deviceID);
    if (device == nullptr)
        return kAudioHardwareBadDeviceError;
    if (cycleInfo == nullptr)
        return kAudioHardwareIllegalOperationError;
    return device->BeginIOOperation(clientID, operationID, ioBufferFrameSize, *cycleInfo);
}

OSStatus DoIOOperationEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID,
                            AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                            UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* cycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer) {
    auto device = DeviceOf(reference, deviceID);
    if (device == nullptr)
        return kAudioHardwareBadDeviceError;
    if (cycleInfo == nullptr)
        return kAudioHardwareIllegalOperationError;
    return device->DoIOOperation(streamID, clientID, operationID, ioBufferFrameSize, *cycleInfo, ioMainBuffer,
                                 ioSecondaryBuffer);
}

OSStatus EndIOOperationEntry(AudioServerPlugInDriverRef reference, AudioObjectID deviceID, UInt32 clientID,
                             UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* cycleInfo) {
    auto device = DeviceOf(reference, deviceID);
    if (device == nullptr)
        return kAudioHardwareBadDeviceError;
    if (cycleInfo == nullptr)
        return kAudioHardwareIllegalOperationError;
    return device->EndIOOperation(clientID, operationID, ioBufferFrameSize, *cycleInfo);
}

AudioServerPlugInDriverInterface interfaceTable = {
    nullptr,
    QueryInterfaceEntry,
    AddRefEntry,
    ReleaseEntry,
    InitializeEntry,
    CreateDeviceEntry,
    DestroyDeviceEntry,
    AddDeviceClientEntry,
    RemoveDeviceClientEntry,
    PerformDeviceConfigurationChangeEntry,
    AbortDeviceConfigurationChangeEntry,
    HasPropertyEntry,
    IsPropertySettableEntry,
    GetPropertyDataSizeEntry,
    GetPropertyDataEntry,
    SetPropertyDataEntry,
    StartIOEntry,
    StopIOEntry,
    GetZeroTimeStampEntry,
    WillDoIOOperationEntry,
    BeginIOOperationEntry,
    DoIOOperationEntry,
    EndIOOperationEntry,
};

} // namespace

namespace {

std::shared_ptr<Context> ContextOrDefault(std::shared_ptr<Context> context) {
    return context ? std::move(context) : std::make_shared<Context>();
}

} // namespace

Driver::Driver(std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin,
               std::shared_ptr<Storage> storage)
    : context_(ContextOrDefault(std::move(context))),
      plugin_(plugin ? std::move(plugin) : std::make_shared<Plugin>(context_)),
      storage_(storage ? std::move(storage) : std::make_shared<Storage>(context_)), reference_{
                                                                                        &interfaceTable,
                                                                                        this} {}

Driver::~Driver() {
    reference_.driver = nullptr;
}

AudioServerPlugInDriverRef Driver::GetReference() {
    return reinterpret_cast<AudioServerPlugInDriverRef>(&reference_);
}

HRESULT Driver::QueryInterface(REFIID uuid, LPVOID* outInterface) {
    if (outInterface == nullptr)
        return E_POINTER;
    if (SameUUID(uuid, IUnknownUUID) || SameUUID(uuid, kAudioServerPlugInDriverInterfaceUUID)) {
        AddRef();
        *outInterface = GetReference();
        return S_OK;
    }
    *outInterface = nullptr;
    return E_NOINTERFACE;
}

ULONG Driver::AddRef() {
    return referenceCount_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The driver's life is bound to the shared pointer that owns it, so the count
// never frees anything; it only stops at zero.
ULONG Driver::Release() {
    ULONG count = referenceCount_.load(std::memory_order_relaxed);
    while (count > 0 && !referenceCount_.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
    return count > 0 ? count - 1 : 0;
}

OSStatus Driver::Initialize(AudioServerPlugInHostRef host) {
    if (host == nullptr)
        return kAudioHardwareIllegalOperationError;
    context_->Host.store(host);
    context_->Tracer->Message("driver initialized with " + std::to_string(plugin_->GetDeviceCount()) +
                              " device(s)");
    return kAudioHardwareNoError;
}

std::shared_ptr<Object> Driver::FindObject(AudioObjectID objectID) const {
    return context_->Dispatcher->FindObject(objectID);
}

std::shared_ptr<Device> Driver::FindDevice(AudioObjectID objectID) const {
    return std::dynamic_pointer_cast<Device>(FindObject(objectID));
}

} // namespace aspl

namespace ostrel::platform {

aspl::Driver* driverFromReference(const void* reference) {
    if (reference == nullptr)
        return nullptr;
    const auto* held = static_cast<const aspl::Driver::Reference*>(reference);
    return held->interface == &aspl::interfaceTable ? held->driver : nullptr;
}

} // namespace ostrel::platform
