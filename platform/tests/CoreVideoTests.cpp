/*
 * Checks that pixel buffer pools hand out, take back and reuse storage, and that a surface passed
 * on by descriptor is mapped once and later unmapped. A test builds attributes with
 * bgraAttributes, creates a pool from them and takes buffers, which are released by hand because
 * the handles are plain Core Foundation references. The receiving tests play both sides in one
 * process: lendSurface fills a description and a descriptor, and pixelBufferFromSurface turns them
 * into a buffer. Reuse is then judged by surface identity, base address or the process's own
 * mapping table.
 */
#include <CoreVideo/CoreVideo.h>
#include <OstrelPlatform/Surfaces.hpp>
#include <OstrelPlatform/Testing.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace platform = ostrel::platform::testing;

namespace {

// The caller owns the returned dictionary and releases it. An empty properties dictionary is
// enough to ask for surface backing, as the first pool test shows; with ioSurface false the key is
// left out altogether.
CFDictionaryRef bgraAttributes(bool ioSurface) {
    std::int32_t width = 1280, height = 720;
    std::uint32_t format = kCVPixelFormatType_32BGRA;
    CFNumberRef w = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &width);
    CFNumberRef h = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &height);
    CFNumberRef f = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &format);
    CFDictionaryRef surface =
        CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    const void* keys[] = {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey, kCVPixelBufferPixelFormatTypeKey,
                          kCVPixelBufferIOSurfacePropertiesKey};
    const void* values[] = {w, h, f, surface};
    // A count of 3 cuts off the last pair, so the surface key and its value have to stay last in
    // both arrays.
    CFDictionaryRef attributes =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, ioSurface ? 4 : 3,
                           &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary retains its values through the type callbacks, so the creation references can
    // go. The loop also releases surface when it was left out of the dictionary.
    for (CFTypeRef value : values)
        CFRelease(value);
    return attributes;
}

class CoreVideo : public ::testing::Test {
protected:
    // Resetting on both sides keeps a world, an injected status or a virtual clock set by one test
    // out of the next.
    void SetUp() override { platform::reset(); }
    void TearDown() override { platform::reset(); }
};

TEST_F(CoreVideo, PoolLendsSharedMemoryBuffersAndTakesThemBack) {
    // A baseline rather than zero: the last check compares with it after the attributes, the pool
    // and both buffers have been released.
    const long before = platform::liveObjectCount();
    CFDictionaryRef attributes = bgraAttributes(true);
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes, &pool), kCVReturnSuccess);
    CFRelease(attributes);

    CVPixelBufferRef first = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &first), kCVReturnSuccess);
    EXPECT_TRUE(CVPixelBufferIsIOSurfaceBacked(first));
    EXPECT_EQ(CVPixelBufferGetWidth(first), 1280u);
    EXPECT_EQ(CVPixelBufferGetHeight(first), 720u);
    // 1280 pixels of 4 bytes each give 5120, so these rows have no padding.
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(first), 5120u);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(first), kCVPixelFormatType_32BGRA);

    EXPECT_EQ(CVPixelBufferGetBaseAddress(first), nullptr) << "unlocked buffers show no memory";
    ASSERT_EQ(CVPixelBufferLockBaseAddress(first, 0), kCVReturnSuccess);
    auto* bytes = static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(first));
    ASSERT_NE(bytes, nullptr);
    // Filling the whole storage leaves a mark at byte 100, which is read again through the second
    // buffer.
    std::memset(bytes, 0x5A, CVPixelBufferGetDataSize(first));
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(first, 0), kCVReturnSuccess);
    // The one lock was already matched by the unlock before, so this call has nothing to undo and
    // must report it.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(first, 0), kCVReturnError) << "unbalanced unlock";
    CFRelease(first);

    // The returned storage is lent again, with the bytes it had.
    CVPixelBufferRef second = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &second), kCVReturnSuccess);
    // The unlock has to be given the same flag as the lock, here read-only.
    CVPixelBufferLockBaseAddress(second, kCVPixelBufferLock_ReadOnly);
    EXPECT_EQ(static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(second))[100], 0x5A);
    CVPixelBufferUnlockBaseAddress(second, kCVPixelBufferLock_ReadOnly);

    // A buffer may outlive its pool.
    CFRelease(pool);
    CFRelease(second);
    EXPECT_EQ(platform::liveObjectCount(), before);
}

// A consumer that falls a few frames behind makes the pool lend many buffers
// at once; once they are back they are lent again, not made anew.
TEST_F(CoreVideo, PoolLendsEveryReturnedBufferAgain) {
    CFDictionaryRef attributes = bgraAttributes(true);
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes, &pool), kCVReturnSuccess);
    CFRelease(attributes);
    // Holds ten buffers at once before releasing them, so the pool cannot answer a request with
    // one returned in the same round. Identities go into a set: storage lent twice in a round
    // would leave fewer than 10 entries.
    const auto lendAll = [&](std::set<std::uint64_t>& surfaces) {
        CVPixelBufferRef buffers[10] = {};
        for (auto& buffer : buffers) {
            // A failed ASSERT returns from the lambda, not from the test.
            ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &buffer),
                      kCVReturnSuccess);
            surfaces.insert(ostrel::platform::surfaceIdentity(buffer));
        }
        for (auto* buffer : buffers)
            CFRelease(buffer);
    };
    std::set<std::uint64_t> first, second;
    lendAll(first);
    lendAll(second);
    EXPECT_EQ(first.size(), 10u);
    // Sets are compared because the order in which the surfaces come back does not matter, only
    // that the second round brought no new one.
    EXPECT_EQ(second, first);
    CFRelease(pool);
}

// A stream lends the same few surfaces in turn: one received again is read
// through the mapping it had, held or idle, rather than mapped anew.
TEST_F(CoreVideo, SurfaceReceivedAgainKeepsItsMapping) {
    CFDictionaryRef attributes = bgraAttributes(true);
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes, &pool), kCVReturnSuccess);
    CFRelease(attributes);
    CVPixelBufferRef lent = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &lent), kCVReturnSuccess);
    // Plays the receiving side. Each call makes its own description and descriptor for the same
    // surface and gives the descriptor away by move; the caller releases the returned buffer.
    const auto receive = [&] {
        nlohmann::json description;
        ostrel::platform::service::UniqueFd descriptor;
        EXPECT_TRUE(ostrel::platform::lendSurface(lent, description, descriptor));
        return ostrel::platform::pixelBufferFromSurface(description, std::move(descriptor));
    };
    // The address shows only while the buffer is locked, so it is read between lock and unlock.
    // The result is for comparison and is not read through.
    const auto bytesOf = [](CVPixelBufferRef buffer) {
        CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        const void* bytes = CVPixelBufferGetBaseAddress(buffer);
        CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        return bytes;
    };
    CVPixelBufferRef first = receive();
    CVPixelBufferRef second = receive();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(bytesOf(second), bytesOf(first));
    // Noted while both buffers are held; after the two releases the mapping is idle, and the third
    // receive must still find it at this address.
    const void* mapped = bytesOf(first);
    CFRelease(first);
    CFRelease(second);
    CVPixelBufferRef third = receive();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(bytesOf(third), mapped);
    EXPECT_EQ(ostrel::platform::surfaceIdentity(third), ostrel::platform::surfaceIdentity(lent));
    CFRelease(third);
    CFRelease(lent);
    CFRelease(pool);
}

// Every mapping of one surface in this process, by its file's inode.
int mappingsOf(std::uint64_t inode) {
    // A line holds range, permissions, offset, device and inode, such as "7f10-7f20 rw-s 00000000
    // 00:01 42". The inode is the fifth field, so the four before it are read only to get past
    // them.
    std::ifstream maps("/proc/self/maps");
    int found = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device;
        // Starts at 0 for each line; anonymous mappings also have inode 0 and so do not match a
        // file's.
        std::uint64_t node = 0;
        fields >> range >> permissions >> offset >> device >> node;
        found += node == inode;
    }
    return found;
}

// The virtual clock makes the idle time exact: the first check comes 0.9 s after the release and
// finds the mapping, the second at 0.9 + 0.2 = 1.1 s and finds it gone.
TEST_F(CoreVideo, AReceivedSurfaceIdleLongerThanAPoolKeepsABufferIsUnmapped) {
    platform::useVirtualClock();
    CFDictionaryRef attributes = bgraAttributes(true);
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes, &pool), kCVReturnSuccess);
    CFRelease(attributes);
    CVPixelBufferRef lent = nullptr, other = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &lent), kCVReturnSuccess);
    // Taken while lent is held, so the two buffers lie on different surfaces.
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &other), kCVReturnSuccess);
    const auto receive = [](CVPixelBufferRef buffer) {
        nlohmann::json description;
        ostrel::platform::service::UniqueFd descriptor;
        EXPECT_TRUE(ostrel::platform::lendSurface(buffer, description, descriptor));
        return ostrel::platform::pixelBufferFromSurface(description, std::move(descriptor));
    };
    const std::uint64_t inode = ostrel::platform::surfaceIdentity(lent);
    ASSERT_EQ(mappingsOf(inode), 1) << "the lender's own";

    CVPixelBufferRef received = receive(lent);
    ASSERT_NE(received, nullptr);
    CFRelease(received);
    EXPECT_EQ(mappingsOf(inode), 2) << "kept for the next frame on the surface";
    platform::advanceClock(900'000'000);
    // Receives the other surface on purpose: receiving lent again would be a new use of the
    // mapping whose idle time is measured.
    CFRelease(receive(other));
    EXPECT_EQ(mappingsOf(inode), 2) << "idle for less than a second";

    // Its lender may have freed it by now: the mapping must not pin it.
    platform::advanceClock(200'000'000);
    CFRelease(receive(other));
    // Only the receiver's mapping is gone; the lender's remains because lent is still held.
    EXPECT_EQ(mappingsOf(inode), 1);
    CFRelease(other);
    CFRelease(lent);
    CFRelease(pool);
}

TEST_F(CoreVideo, WorldCanPadRowsAndFailCalls) {
    platform::World world;
    // 64 bytes more than the 5120 that the pixels of a row need, so code that computes the stride
    // from the width would be wrong here.
    world.camera.pixelBufferBytesPerRow = 5184;
    platform::setWorld(world);
    CFDictionaryRef attributes = bgraAttributes(false);
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes, &pool), kCVReturnSuccess);
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &buffer), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), 5184u);
    EXPECT_FALSE(CVPixelBufferIsIOSurfaceBacked(buffer));

    // The two last arguments let one call through and then fail one: of the next three calls the
    // first and third succeed and the second fails.
    platform::injectStatus("CVPixelBufferPoolCreatePixelBuffer", kCVReturnPoolAllocationFailed, 1, 1);
    CVPixelBufferRef next = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &next), kCVReturnSuccess)
        << "the first call after injection still succeeds";
    CFRelease(next);
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &next),
              kCVReturnPoolAllocationFailed);
    // next still held the pointer released above, so null here shows that the failing call cleared
    // it.
    EXPECT_EQ(next, nullptr);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &next), kCVReturnSuccess)
        << "the fault was for one call only";
    CFRelease(next);

    // The call is made under a lock, where the address would otherwise show, so the null comes
    // from the injected status.
    platform::injectStatus("CVPixelBufferGetBaseAddress", -1);
    CVPixelBufferLockBaseAddress(buffer, 0);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), nullptr);
    CVPixelBufferUnlockBaseAddress(buffer, 0);

    CFRelease(buffer);
    CFRelease(pool);
    CFRelease(attributes);
}

TEST_F(CoreVideo, PoolRefusesIncompleteAttributes) {
    CVPixelBufferPoolRef pool = nullptr;
    EXPECT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, nullptr, &pool),
              kCVReturnInvalidPixelBufferAttributes);
    CFDictionaryRef empty =
        CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, empty, &pool),
              kCVReturnInvalidPixelBufferAttributes);
    // One check serves both refusals, since pool was null before the first.
    EXPECT_EQ(pool, nullptr);
    CFRelease(empty);
}

} // namespace
