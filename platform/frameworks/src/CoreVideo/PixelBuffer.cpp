#include "PixelBuffer.hpp"

#include <OstrelPlatform/Clock.hpp>
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/Surfaces.hpp>
#include <OstrelPlatform/Trace.hpp>
#include <OstrelPlatform/World.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>
#include <OstrelPlatformService/SurfaceProtocol.hpp>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ostrel::platform {
namespace {

// A pool keeps its idle buffers for reuse until they have been idle this
// long, as the platform's pools do by default: a steady stream whose
// consumer now and then falls a few frames behind reuses the same mapped
// memory instead of making and zero-filling new surfaces at every lag, and a
// burst does not pin its peak memory for the rest of the process.
constexpr std::chrono::seconds maximumBufferAge{1};
// However young, more idle buffers than this are freed at once.
constexpr std::size_t maximumIdleBuffers = 16;
// An IOSurface-backed pool makes this many buffers when it is made, before
// its first use: a stream lends one being written, one waiting in a queue
// and one being read, so its first frames find their buffers made and their
// pages populated instead of each paying for a new surface on the way.
constexpr std::size_t preparedSurfaceBuffers = 3;

// Puts `storage` on the shelf's free list (or frees it when the shelf is
// closed or full) and hands back the buffers that have been idle too long,
// for the caller to free once it has let go of the shelf's lock (unmapping
// is slow). The shelf's lock held.
void shelve(PoolShelf& shelf, std::unique_ptr<PixelStorage> storage,
            std::vector<std::unique_ptr<PixelStorage>>& expired) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t aged = 0;
    while (aged < shelf.free.size() && now - shelf.free[aged]->idleSince > maximumBufferAge)
        ++aged;
    for (std::size_t i = 0; i < aged; ++i)
        expired.push_back(std::move(shelf.free[i]));
    shelf.free.erase(shelf.free.begin(), shelf.free.begin() + static_cast<std::ptrdiff_t>(aged));
    if (!shelf.open || shelf.free.size() >= maximumIdleBuffers) {
        expired.push_back(std::move(storage));
        return;
    }
    storage->idleSince = now;
    shelf.free.push_back(std::move(storage));
}

// Makes a new IOSurface-backed pool's first buffers on a thread of its own,
// so that making the pool stays quick (a camera publishes its device right
// after) while its stream's first frames find them made. A frame that comes
// first makes its own buffer, as without them.
void prepareSurfaces(const std::shared_ptr<PoolShelf>& shelf, std::size_t size) {
    std::thread([weak = std::weak_ptr<PoolShelf>(shelf), size] {
        for (std::size_t i = 0; i < preparedSurfaceBuffers; ++i) {
            if (weak.expired())
                return;
            auto storage = PixelStorage::allocate(size, true);
            const auto owner = weak.lock();
            if (!storage || !owner)
                return;
            std::lock_guard lock(owner->mutex);
            if (!owner->open || owner->free.size() >= maximumIdleBuffers)
                return; // the storage is freed on the way out
            // Not aging before the pool is used: a stream may start long after its pool was made.
            storage->idleSince =
                owner->used ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point::max();
            owner->free.insert(owner->free.begin(), std::move(storage));
        }
    }).detach();
}

template <class T> T* asObject(CFTypeRef reference, CFTypeKind kind) {
    return cast<T>(reference, kind);
}

PixelBufferObject* asBuffer(CVPixelBufferRef buffer) {
    return asObject<PixelBufferObject>(buffer, CFTypeKind::pixelBuffer);
}

bool readSize(CFDictionaryRef attributes, CFStringRef key, std::int64_t& value) {
    auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(attributes, key));
    if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID())
        return false;
    return CFNumberGetValue(number, kCFNumberSInt64Type, &value);
}

bool supportedFormat(OSType format) {
    return format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB ||
           format == kCVPixelFormatType_32RGBA;
}

// Rows are aligned to 64 bytes unless the attributes ask for another
// alignment; the simulated world can force a wider row to test consumers
// that must honour bytes per row.
CVReturn layoutFor(std::size_t width, std::size_t height, OSType format, CFDictionaryRef attributes,
                   PixelLayout& layout) {
    if (width == 0 || height == 0 || width > 16384 || height > 16384)
        return kCVReturnInvalidSize;
    if (!supportedFormat(format))
        return kCVReturnInvalidPixelFormat;
    std::int64_t alignment = 64;
    if (attributes != nullptr) {
        std::int64_t requested = 0;
        if (readSize(attributes, kCVPixelBufferBytesPerRowAlignmentKey, requested) && requested > 0)
            alignment = requested;
    }
    const std::size_t tight = width * 4;
    std::size_t bytesPerRow = (tight + alignment - 1) / alignment * alignment;
    const std::size_t forced = world().camera.pixelBufferBytesPerRow;
    if (forced >= tight)
        bytesPerRow = forced;
    layout = PixelLayout{width, height, format, bytesPerRow,
                         attributes != nullptr &&
                             CFDictionaryContainsKey(attributes, kCVPixelBufferIOSurfacePropertiesKey)};
    return kCVReturnSuccess;
}

std::uint64_t inodeOf(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

// The surfaces this process lent out and that another process may still
// hold, by identity. Its lock also guards each storage's lending record.
struct SurfaceLedger {
    std::mutex mutex;
    std::condition_variable freed;
    std::map<std::uint64_t, PixelStorage*> lent;
};

SurfaceLedger& ledger() {
    static SurfaceLedger* instance = new SurfaceLedger;
    return *instance;
}

// The service says no other process holds the surface since its lending
// `serial`: an older notice (the surface was lent again since) changes nothing.
void surfaceFree(std::uint64_t identity, std::uint64_t serial) {
    std::vector<std::unique_ptr<PixelStorage>> released;
    {
        auto& l = ledger();
        std::lock_guard lock(l.mutex);
        auto found = l.lent.find(identity);
        if (found == l.lent.end() || found->second->lendings != serial)
            return;
        PixelStorage* storage = found->second;
        l.lent.erase(found);
        l.freed.notify_all();
        storage->lent = false;
        if (!storage->parked)
            return;
        storage->parked = false;
        auto shelf = storage->parkedShelf.lock();
        if (!shelf)
            return;
        std::lock_guard shelfLock(shelf->mutex);
        for (auto entry = shelf->lent.begin(); entry != shelf->lent.end(); ++entry) {
            if (entry->get() != storage)
                continue;
            shelve(*shelf, std::move(*entry), released);
            shelf->lent.erase(entry);
            break;
        }
    }
}

// The surfaces other processes lent to this one, mapped read-only, by file.
// A mapping stays while a pixel buffer uses it and, once none does, among
// the few most recently used idle ones, so a stream's next frame on the same
// surface finds its pages mapped. Holding the descriptor keeps the file's
// inode from being reused for another surface while it is here, and keeps
// the surface's memory alive: so an idle mapping goes after the time a pool
// keeps an idle buffer, or it would pin a surface its lender has freed.
struct RemoteMapping {
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t size = 0;
    void* bytes = nullptr;
    int descriptor = -1;
    int users = 0;
    std::uint64_t idleSince = 0; // host time, once no pixel buffer uses it
};

class RemoteMappings {
public:
    // A mapping of `descriptor`'s file with one more user; closes the
    // descriptor when the file was mapped already. Null bytes when mmap fails.
    RemoteMapping take(int descriptor, const struct stat& file, std::size_t size) {
        RemoteMapping found;
        std::vector<RemoteMapping> evicted;
        {
            std::lock_guard lock(mutex_);
            found = takeLocked(descriptor, file, size);
            evicted = evictLocked();
        }
        unmap(evicted);
        return found;
    }

    void letGo(void* bytes) {
        std::vector<RemoteMapping> evicted;
        {
            std::lock_guard lock(mutex_);
            for (auto& mapping : mappings_)
                if (mapping.bytes == bytes && --mapping.users == 0)
                    mapping.idleSince = hostTimeNanoseconds();
            evicted = evictLocked();
        }
        unmap(evicted);
    }

private:
    RemoteMapping takeLocked(int descriptor, const struct stat& file, std::size_t size) {
        for (auto& mapping : mappings_) {
            if (mapping.device != file.st_dev || mapping.inode != file.st_ino || mapping.size != size)
                continue;
            ++mapping.users;
            ::close(descriptor);
            traceMark(TraceMark::surfaceReused, file.st_ino);
            return mapping;
        }
        // Mapping a new surface is rare (a pool's new buffer) and quick
        // beside a frame's period, so it is done under the lock.
        const std::uint64_t mappingStarted = hostTimeNanoseconds();
        void* bytes = mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
        if (bytes == MAP_FAILED)
            return {};
        traceMark(TraceMark::surfaceMapped, file.st_ino,
                  static_cast<std::int64_t>(hostTimeNanoseconds() - mappingStarted));
        mappings_.push_back({file.st_dev, file.st_ino, size, bytes, descriptor, 1, 0});
        return mappings_.back();
    }

    static void unmap(const std::vector<RemoteMapping>& evicted) {
        for (const auto& mapping : evicted) {
            munmap(mapping.bytes, mapping.size);
            ::close(mapping.descriptor);
        }
    }

    // Idle mappings older than a pool keeps its idle buffers, then the
    // longest idle ones beyond the few most recently let go.
    std::vector<RemoteMapping> evictLocked() {
        std::vector<RemoteMapping> evicted;
        const std::uint64_t now = hostTimeNanoseconds();
        const auto maximumAge = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(maximumBufferAge).count());
        for (auto mapping = mappings_.begin(); mapping != mappings_.end();) {
            if (mapping->users == 0 && now - mapping->idleSince > maximumAge) {
                evicted.push_back(*mapping);
                mapping = mappings_.erase(mapping);
            } else {
                ++mapping;
            }
        }
        for (;;) {
            std::size_t idle = 0;
            auto oldest = mappings_.end();
            for (auto mapping = mappings_.begin(); mapping != mappings_.end(); ++mapping) {
                if (mapping->users > 0)
                    continue;
                ++idle;
                if (oldest == mappings_.end() || mapping->idleSince < oldest->idleSince)
                    oldest = mapping;
            }
            if (idle <= keptIdleMappings)
                return evicted;
            evicted.push_back(*oldest);
            mappings_.erase(oldest);
        }
    }

    // A stream's pool lends a handful of surfaces in turn; a few more cover
    // a second pool (a camera's black frames) without keeping much memory
    // of surfaces nobody lends any more.
    static constexpr std::size_t keptIdleMappings = 6;
    std::mutex mutex_;
    std::vector<RemoteMapping> mappings_;
};

RemoteMappings& remoteMappings() {
    // Never destroyed: pixel buffers may outlive static destructors.
    static RemoteMappings* instance = new RemoteMappings;
    return *instance;
}

} // namespace

std::unique_ptr<PixelStorage> PixelStorage::allocate(std::size_t size, bool shared) {
    std::unique_ptr<PixelStorage> storage(new PixelStorage);
    storage->size_ = size;
    if (shared) {
        const std::uint64_t started = hostTimeNanoseconds();
        const int descriptor = memfd_create("IOSurface", MFD_CLOEXEC);
        if (descriptor < 0)
            return nullptr;
        storage->descriptor_ = descriptor;
        if (ftruncate(descriptor, static_cast<off_t>(size)) != 0)
            return nullptr;
        // Populated at once: a new buffer is written in full right away, and
        // one call is far cheaper than a fault on each of its pages.
        void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, descriptor, 0);
        if (mapping == MAP_FAILED)
            return nullptr;
        storage->bytes_ = mapping;
        storage->identity_ = inodeOf(descriptor);
        traceMark(TraceMark::surfaceMade, storage->identity_,
                  static_cast<std::int64_t>(hostTimeNanoseconds() - started));
    } else {
        storage->bytes_ = std::calloc(1, size);
        if (storage->bytes_ == nullptr)
            return nullptr;
    }
    return storage;
}

std::unique_ptr<PixelStorage> PixelStorage::mapRemote(int descriptor, std::size_t size) {
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) < size || size == 0)
        return nullptr;
    const RemoteMapping mapping = remoteMappings().take(descriptor, status, size);
    if (mapping.bytes == nullptr)
        return nullptr;
    std::unique_ptr<PixelStorage> storage(new PixelStorage);
    storage->size_ = size;
    storage->bytes_ = mapping.bytes;
    storage->descriptor_ = mapping.descriptor;
    storage->remote_ = true;
    storage->cached_ = true;
    storage->identity_ = static_cast<std::uint64_t>(status.st_ino);
    return storage;
}

PixelStorage::~PixelStorage() {
    if (remote_)
        service::machinePost(service::protocol::surface::release,
                             service::protocol::surface::SurfaceRelease{{identity_}});
    if (lent) {
        auto& l = ledger();
        std::lock_guard lock(l.mutex);
        l.lent.erase(identity_);
    }
    if (cached_) {
        remoteMappings().letGo(bytes_);
    } else if (descriptor_ >= 0) {
        if (bytes_ != nullptr)
            munmap(bytes_, size_);
        close(descriptor_);
    } else {
        std::free(bytes_);
    }
}

PixelBufferObject::PixelBufferObject(PixelLayout l, std::unique_ptr<PixelStorage> storage,
                                     std::shared_ptr<PoolShelf> shelf)
    : CFObject(CFTypeKind::pixelBuffer), layout(l), storage_(std::move(storage)), shelf_(std::move(shelf)) {}

PixelBufferObject::~PixelBufferObject() {
    if (!shelf_)
        return;
    {
        // Still held by another process: parked until the service says it is free.
        auto& l = ledger();
        std::lock_guard ledgerLock(l.mutex);
        if (storage_->lent) {
            std::lock_guard lock(shelf_->mutex);
            if (shelf_->open) {
                storage_->parked = true;
                storage_->parkedShelf = shelf_;
                shelf_->lent.push_back(std::move(storage_));
                return;
            }
        }
    }
    std::vector<std::unique_ptr<PixelStorage>> expired;
    std::lock_guard lock(shelf_->mutex);
    shelve(*shelf_, std::move(storage_), expired);
}

PixelBufferPoolObject::PixelBufferPoolObject(PixelLayout l)
    : CFObject(CFTypeKind::pixelBufferPool), layout(l) {}

PixelBufferPoolObject::~PixelBufferPoolObject() {
    std::vector<std::unique_ptr<PixelStorage>> ended;
    {
        std::lock_guard lock(shelf->mutex);
        shelf->open = false;
        ended = std::move(shelf->free);
        for (auto& storage : shelf->lent)
            ended.push_back(std::move(storage));
        shelf->lent.clear();
    }
    // Freed without the shelf's lock: a lent storage takes the ledger's.
}

bool lendSurface(CVPixelBufferRef pixelBuffer, nlohmann::json& description, service::UniqueFd& descriptor) {
    auto* object = cast<PixelBufferObject>(pixelBuffer, CFTypeKind::pixelBuffer);
    if (object == nullptr || object->storage().sharedMemoryDescriptor() < 0)
        return false;
    static std::once_flag routed;
    std::call_once(routed, [] {
        service::routeMachineEvent(service::protocol::surface::freed, [](service::Message& event) {
            if (event.body.is_object()) {
                const auto freed = service::protocol::surface::SurfaceFree::decode(event.body);
                surfaceFree(freed.surface, freed.serial);
            }
        });
    });
    PixelStorage& storage = object->storage();
    descriptor.reset(::fcntl(storage.sharedMemoryDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!descriptor)
        return false;
    const PixelLayout& layout = object->layout;
    description = {{"width", layout.width},
                   {"height", layout.height},
                   {"pixelFormat", layout.pixelFormat},
                   {"bytesPerRow", layout.bytesPerRow},
                   {"surface", storage.identity()}};
    if (!storage.remote()) {
        // Only the owner's lendings count: the service frees the surface
        // back to it, not to a process that passes it on.
        auto& l = ledger();
        std::lock_guard lock(l.mutex);
        storage.lent = true;
        description["serial"] = ++storage.lendings;
        l.lent[storage.identity()] = &storage;
    }
    return true;
}

CVPixelBufferRef pixelBufferFromSurface(const nlohmann::json& description, service::UniqueFd descriptor) {
    if (!description.is_object())
        return nullptr;
    PixelLayout layout;
    try {
        layout.width = description.at("width").get<std::size_t>();
        layout.height = description.at("height").get<std::size_t>();
        layout.pixelFormat = description.at("pixelFormat").get<OSType>();
        layout.bytesPerRow = description.at("bytesPerRow").get<std::size_t>();
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
    layout.ioSurface = true;
    if (layout.width == 0 || layout.height == 0 || layout.width > 16384 || layout.height > 16384 ||
        layout.bytesPerRow < layout.width * 4 || layout.bytesPerRow > 65536 ||
        !supportedFormat(layout.pixelFormat))
        return nullptr;
    auto storage = PixelStorage::mapRemote(descriptor.get(), layout.dataSize());
    if (!storage)
        return nullptr;
    descriptor.release(); // the storage closes it
    return reinterpret_cast<CVPixelBufferRef>(
        static_cast<CFObject*>(new PixelBufferObject(layout, std::move(storage), nullptr)));
}

namespace testing {
bool waitForLentSurfaces(std::size_t atMost, int timeoutMilliseconds) {
    auto& l = ledger();
    std::unique_lock lock(l.mutex);
    return l.freed.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                            [&] { return l.lent.size() <= atMost; });
}
} // namespace testing

std::uint64_t surfaceIdentity(CVPixelBufferRef pixelBuffer) {
    auto* object = cast<PixelBufferObject>(pixelBuffer, CFTypeKind::pixelBuffer);
    return object != nullptr && object->storage().sharedMemoryDescriptor() >= 0 ? object->storage().identity()
                                                                                : 0;
}

} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

const CFStringRef kCVPixelBufferWidthKey = CFSTR("Width");
const CFStringRef kCVPixelBufferHeightKey = CFSTR("Height");
const CFStringRef kCVPixelBufferPixelFormatTypeKey = CFSTR("PixelFormatType");
const CFStringRef kCVPixelBufferIOSurfacePropertiesKey = CFSTR("IOSurfaceProperties");
const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey = CFSTR("BytesPerRowAlignment");

CFTypeID CVPixelBufferGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::pixelBuffer);
}
CFTypeID CVPixelBufferPoolGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::pixelBufferPool);
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef attributes, CVPixelBufferRef* pixelBufferOut) {
    if (pixelBufferOut == nullptr)
        return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (const std::int32_t status = injectedStatus("CVPixelBufferCreate"))
        return status;
    PixelLayout layout;
    if (const CVReturn status = layoutFor(width, height, pixelFormatType, attributes, layout))
        return status;
    auto storage = PixelStorage::allocate(layout.dataSize(), layout.ioSurface);
    if (!storage)
        return kCVReturnAllocationFailed;
    *pixelBufferOut = reinterpret_cast<CVPixelBufferRef>(
        static_cast<CFObject*>(new PixelBufferObject(layout, std::move(storage), nullptr)));
    return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
    if (buffer != nullptr)
        CFRetain(buffer);
    return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
    if (buffer != nullptr)
        CFRelease(buffer);
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
    auto* object = asBuffer(buffer);
    if (object == nullptr)
        return kCVReturnInvalidArgument;
    if (const std::int32_t status = injectedStatus("CVPixelBufferLockBaseAddress"))
        return status;
    object->locks.fetch_add(1, std::memory_order_acq_rel);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
    auto* object = asBuffer(buffer);
    if (object == nullptr)
        return kCVReturnInvalidArgument;
    int locks = object->locks.load(std::memory_order_acquire);
    do {
        if (locks == 0)
            return kCVReturnError;
    } while (!object->locks.compare_exchange_weak(locks, locks - 1, std::memory_order_acq_rel));
    return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
    auto* object = asBuffer(buffer);
    if (object == nullptr || object->locks.load(std::memory_order_acquire) == 0)
        return nullptr;
    // Lets tests reproduce a buffer whose memory is not available.
    if (injectedStatus("CVPixelBufferGetBaseAddress") != 0)
        return nullptr;
    return object->storage().bytes();
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
    auto* object = asBuffer(buffer);
    return object ? object->layout.bytesPerRow : 0;
}
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) {
    auto* object = asBuffer(buffer);
    return object ? object->layout.width : 0;
}
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
    auto* object = asBuffer(buffer);
    return object ? object->layout.height : 0;
}
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer) {
    auto* object = asBuffer(buffer);
    return object ? object->layout.dataSize() : 0;
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
    auto* object = asBuffer(buffer);
    return object ? object->layout.pixelFormat : 0;
}
Boolean CVPixelBufferIsIOSurfaceBacked(CVPixelBufferRef buffer) {
    auto* object = asBuffer(buffer);
    return object != nullptr && object->storage().sharedMemoryDescriptor() >= 0;
}

CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef, CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut) {
    if (poolOut == nullptr)
        return kCVReturnInvalidArgument;
    *poolOut = nullptr;
    if (const std::int32_t status = injectedStatus("CVPixelBufferPoolCreate"))
        return status;
    std::int64_t width = 0, height = 0, format = 0;
    if (pixelBufferAttributes == nullptr || !readSize(pixelBufferAttributes, kCVPixelBufferWidthKey, width) ||
        !readSize(pixelBufferAttributes, kCVPixelBufferHeightKey, height) ||
        !readSize(pixelBufferAttributes, kCVPixelBufferPixelFormatTypeKey, format) || width <= 0 ||
        height <= 0)
        return kCVReturnInvalidPixelBufferAttributes;
    PixelLayout layout;
    if (const CVReturn status = layoutFor(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                          static_cast<OSType>(format), pixelBufferAttributes, layout))
        return status;
    auto* made = new PixelBufferPoolObject(layout);
    if (layout.ioSurface)
        prepareSurfaces(made->shelf, layout.dataSize());
    *poolOut = reinterpret_cast<CVPixelBufferPoolRef>(static_cast<CFObject*>(made));
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* pixelBufferOut) {
    if (pixelBufferOut == nullptr)
        return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    auto* object = asObject<PixelBufferPoolObject>(pool, CFTypeKind::pixelBufferPool);
    if (object == nullptr)
        return kCVReturnInvalidArgument;
    if (const std::int32_t status = injectedStatus("CVPixelBufferPoolCreatePixelBuffer"))
        return status;
    std::unique_ptr<PixelStorage> storage;
    {
        std::lock_guard lock(object->shelf->mutex);
        if (!object->shelf->used) {
            object->shelf->used = true;
            const auto now = std::chrono::steady_clock::now();
            for (auto& prepared : object->shelf->free)
                prepared->idleSince = now;
        }
        if (!object->shelf->free.empty()) {
            storage = std::move(object->shelf->free.back());
            object->shelf->free.pop_back();
        }
    }
    if (!storage)
        storage = PixelStorage::allocate(object->layout.dataSize(), object->layout.ioSurface);
    if (!storage)
        return kCVReturnPoolAllocationFailed;
    *pixelBufferOut = reinterpret_cast<CVPixelBufferRef>(
        static_cast<CFObject*>(new PixelBufferObject(object->layout, std::move(storage), object->shelf)));
    return kCVReturnSuccess;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
    if (pool != nullptr)
        CFRelease(pool);
}

} // extern "C"
