// Pixel buffers and their pools. IOSurface-backed buffers live in shared
// memory (a memfd mapping), so a buffer can later cross into another process
// by its file descriptor without copying pixels.
#pragma once

#include <CoreVideo/CVPixelBuffer.h>
#include <OstrelPlatform/CFRuntime.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::platform {

// The bytes of one buffer: shared memory or plain heap memory.
class PixelStorage {
public:
    static std::unique_ptr<PixelStorage> allocate(std::size_t size, bool shared);
    // Maps a surface another process lent, read-only; null when it cannot.
    // Takes the descriptor on success. A surface this process mapped before
    // is found again by its file and keeps its mapping: a stream lends the
    // same few surfaces over and over, and mapping each frame anew would
    // cost a map, an unmap and a page fault per page read, for every frame.
    static std::unique_ptr<PixelStorage> mapRemote(int descriptor, std::size_t size);
    ~PixelStorage();
    PixelStorage(const PixelStorage&) = delete;
    PixelStorage& operator=(const PixelStorage&) = delete;

    void* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }
    int sharedMemoryDescriptor() const { return descriptor_; } // -1 for heap memory
    // Made by another process: this one only reads it and lets go of it.
    bool remote() const { return remote_; }
    std::uint64_t identity() const { return identity_; }

    // The owner's record of lending it out, guarded by the surface ledger's
    // lock (PixelBuffer.cpp): the serial of its latest lending and whether
    // another process may still hold it.
    std::uint64_t lendings = 0;
    bool lent = false;
    bool parked = false; // in its shelf's `lent` list, waiting to be free
    // When it last went back to its pool's free list; guarded by the shelf's lock.
    std::chrono::steady_clock::time_point idleSince;
    std::weak_ptr<struct PoolShelf> parkedShelf;

private:
    PixelStorage() = default;
    void* bytes_ = nullptr;
    std::size_t size_ = 0;
    int descriptor_ = -1;
    bool remote_ = false;
    bool cached_ = false; // the mapping and descriptor belong to the process's remote mappings
    std::uint64_t identity_ = 0;
};

struct PixelLayout {
    std::size_t width = 0;
    std::size_t height = 0;
    OSType pixelFormat = 0;
    std::size_t bytesPerRow = 0;
    bool ioSurface = false;
    std::size_t dataSize() const { return bytesPerRow * height; }
};

// Shared between a pool and the buffers it lent, so a buffer can go back to
// its pool's free list even if it outlives the pool object.
struct PoolShelf {
    std::mutex mutex;
    // Oldest first; the newest is lent next, so the oldest age out.
    std::vector<std::unique_ptr<PixelStorage>> free;
    // Returned by this process but still held by another one.
    std::vector<std::unique_ptr<PixelStorage>> lent;
    bool open = true; // false once the pool object is gone: storage is then freed
    // Whether the pool has lent a buffer yet: the buffers it made beforehand
    // start to age only then.
    bool used = false;
};

class PixelBufferObject final : public CFObject {
public:
    PixelBufferObject(PixelLayout layout, std::unique_ptr<PixelStorage> storage,
                      std::shared_ptr<PoolShelf> shelf);
    ~PixelBufferObject() override;

    const PixelLayout layout;
    PixelStorage& storage() const { return *storage_; }
    // Counted so that unbalanced unlocks are refused, as on the platform.
    std::atomic<int> locks{0};

private:
    std::unique_ptr<PixelStorage> storage_;
    std::shared_ptr<PoolShelf> shelf_;
};

class PixelBufferPoolObject final : public CFObject {
public:
    explicit PixelBufferPoolObject(PixelLayout layout);
    ~PixelBufferPoolObject() override;

    const PixelLayout layout;
    const std::shared_ptr<PoolShelf> shelf = std::make_shared<PoolShelf>();
};

} // namespace ostrel::platform
