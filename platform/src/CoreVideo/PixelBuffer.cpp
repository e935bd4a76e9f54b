/*
 * Implements CoreVideo pixel buffers and pixel buffer pools on memory from calloc or, when
 * IOSurface backing is asked for, from a mapped memfd. Both creation paths first turn size, format
 * and attributes into a PixelLayout through layoutFor, then wrap a PixelStorage in a
 * reference-counted object. A pool and the buffers made from it share a shelf: a dying buffer puts
 * its storage there and the next request takes it back. The shelf's mutex guards that list and the
 * flag saying whether the pool still exists. The base address is given out only between a lock and
 * its matching unlock.
 */
#include "PixelBuffer.hpp"

#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/World.hpp>

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace ostrel::platform {
namespace {

// A pool keeps a few idle buffers for reuse; more than this are freed, so a
// burst does not pin its peak memory for the rest of the process.
constexpr std::size_t maximumIdleBuffers = 4;

template <class T> T* asObject(CFTypeRef reference, CFTypeKind kind) {
    return cast<T>(reference, kind);
}

PixelBufferObject* asBuffer(CVPixelBufferRef buffer) {
    return asObject<PixelBufferObject>(buffer, CFTypeKind::pixelBuffer);
}

// False, with the value left as it was, when the key is absent or holds something other than a
// number, so callers set their default beforehand.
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
    // The upper bound also keeps the size arithmetic small: 16384 pixels of 4 bytes over 16384
    // rows are 1 GiB, before any row padding.
    if (width == 0 || height == 0 || width > 16384 || height > 16384)
        return kCVReturnInvalidSize;
    if (!supportedFormat(format))
        return kCVReturnInvalidPixelFormat;
    std::int64_t alignment = 64;
    if (attributes != nullptr) {
        std::int64_t requested = 0;
        // A zero or negative alignment falls back to 64; zero would otherwise be a divisor below.
        if (readSize(attributes, kCVPixelBufferBytesPerRowAlignmentKey, requested) && requested > 0)
            alignment = requested;
    }
    const std::size_t tight = width * 4;
    // Rounds up by division, so the alignment need not be a power of two. A width of 100 gives 400
    // tight bytes and, at 64, (400 + 63) / 64 * 64 = 448.
    std::size_t bytesPerRow = (tight + alignment - 1) / alignment * alignment;
    // A forced width replaces the aligned one, even when it breaks the requested alignment. Values
    // too small for a row of pixels, zero among them, are ignored.
    const std::size_t forced = world().camera.pixelBufferBytesPerRow;
    if (forced >= tight)
        bytesPerRow = forced;
    // The presence of the IOSurface key alone selects shared memory; its value is not looked at.
    layout = PixelLayout{width, height, format, bytesPerRow,
                         attributes != nullptr &&
                             CFDictionaryContainsKey(attributes, kCVPixelBufferIOSurfacePropertiesKey)};
    return kCVReturnSuccess;
}

} // namespace

// Returns null on failure. Each resource is stored in the object as soon as it is obtained, so an
// early return lets the destructor release what exists so far.
std::unique_ptr<PixelStorage> PixelStorage::allocate(std::size_t size, bool shared) {
    std::unique_ptr<PixelStorage> storage(new PixelStorage);
    storage->size_ = size;
    if (shared) {
        const int descriptor = memfd_create("IOSurface", MFD_CLOEXEC);
        if (descriptor < 0)
            return nullptr;
        storage->descriptor_ = descriptor;
        // A new memfd is empty. It needs its full length before use, since touching mapped pages
        // past the end of a file raises SIGBUS; the added bytes read as zero.
        if (ftruncate(descriptor, static_cast<off_t>(size)) != 0)
            return nullptr;
        void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        // MAP_FAILED is not a null pointer, so it must not reach bytes_, which the destructor
        // would then try to unmap.
        if (mapping == MAP_FAILED)
            return nullptr;
        storage->bytes_ = mapping;
    } else {
        // Zeroed memory makes both kinds of storage start with the same contents.
        storage->bytes_ = std::calloc(1, size);
        if (storage->bytes_ == nullptr)
            return nullptr;
    }
    return storage;
}

// The descriptor tells how the memory was obtained, and so how it must be given back: munmap and
// close, or free.
PixelStorage::~PixelStorage() {
    if (descriptor_ >= 0) {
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

// Returns the storage to the pool it came from; buffers made without a pool have no shelf. If six
// buffers of a live pool with an empty shelf are released, four storages stay and two are freed. A
// storage that is not moved is freed with the members, after the lock is gone.
PixelBufferObject::~PixelBufferObject() {
    if (!shelf_)
        return;
    std::lock_guard lock(shelf_->mutex);
    if (shelf_->open && shelf_->free.size() < maximumIdleBuffers)
        shelf_->free.push_back(std::move(storage_));
}

PixelBufferPoolObject::PixelBufferPoolObject(PixelLayout l)
    : CFObject(CFTypeKind::pixelBufferPool), layout(l) {}

// Buffers may outlive their pool, since they hold the shelf through a shared_ptr. Closing it under
// the lock makes them free their memory later instead of shelving it for nobody.
PixelBufferPoolObject::~PixelBufferPoolObject() {
    std::lock_guard lock(shelf->mutex);
    shelf->open = false;
    shelf->free.clear();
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

// The result is cleared before anything can fail, so a caller finds null after each later error.
// The reference handed out is the address of the CFObject base, hence the static_cast before the
// reinterpret_cast.
CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef attributes, CVPixelBufferRef* pixelBufferOut) {
    if (pixelBufferOut == nullptr)
        return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    // A nonzero injected status is returned as it is, before any work is done.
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

// Locks are counted and may nest; each needs its own unlock. The flags are ignored, so read-only
// and writing locks count alike.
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
    // A plain decrement could take the count below zero. With one lock held and two threads
    // unlocking, one exchanges 1 for 0; the other's exchange fails, reloads 0 and returns an
    // error.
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

// This and the following getters need no lock, as they read the layout set at creation, and answer
// 0 when the reference is not a pixel buffer.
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

// The pool's own attributes are ignored. Width, height and pixel format must all be in the buffer
// attributes, as the layout is settled here and not per buffer.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef, CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut) {
    if (poolOut == nullptr)
        return kCVReturnInvalidArgument;
    *poolOut = nullptr;
    if (const std::int32_t status = injectedStatus("CVPixelBufferPoolCreate"))
        return status;
    std::int64_t width = 0, height = 0, format = 0;
    // The signs are checked while the numbers are still signed; after the cast to size_t a
    // negative width would look like a huge one and be reported as an invalid size instead.
    if (pixelBufferAttributes == nullptr || !readSize(pixelBufferAttributes, kCVPixelBufferWidthKey, width) ||
        !readSize(pixelBufferAttributes, kCVPixelBufferHeightKey, height) ||
        !readSize(pixelBufferAttributes, kCVPixelBufferPixelFormatTypeKey, format) || width <= 0 ||
        height <= 0)
        return kCVReturnInvalidPixelBufferAttributes;
    // One layout for the pool's whole life means that any storage on its shelf fits any later
    // buffer.
    PixelLayout layout;
    if (const CVReturn status = layoutFor(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                          static_cast<OSType>(format), pixelBufferAttributes, layout))
        return status;
    *poolOut =
        reinterpret_cast<CVPixelBufferPoolRef>(static_cast<CFObject*>(new PixelBufferPoolObject(layout)));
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
        // The lock covers only the shelf, so a slow allocation does not hold up other threads.
        std::lock_guard lock(object->shelf->mutex);
        if (!object->shelf->free.empty()) {
            // Takes the storage returned last. It still holds the pixels of its previous buffer;
            // only newly allocated storage starts zeroed.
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

// Drops one reference; the shelf is closed when the pool object itself is destroyed.
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
    if (pool != nullptr)
        CFRelease(pool);
}

} // extern "C"
