/*
 * Implements a fixed-capacity first-in, first-out queue of pointers as a ring, along with the C
 * functions that expose it. The oldest index and the element count describe which slots are in
 * use, and both change only under the mutex. A successful enqueue runs an optional hook after the
 * lock is released. The C functions check the reference and then forward to the object.
 */
#include <OstrelPlatform/Faults.hpp>
#include <OstrelPlatform/SimpleQueue.hpp>

namespace ostrel::platform {

SimpleQueueObject::SimpleQueueObject(std::size_t capacity)
    : CFObject(CFTypeKind::simpleQueue), slots_(capacity, nullptr) {}

SimpleQueueObject::~SimpleQueueObject() {
    // The hook runs while the remaining elements are still queued and not yet released.
    if (onDestroy)
        onDestroy();
    // Only a queue marked as owning its elements releases them. The loop ends at the first null,
    // which can only mean empty because enqueue refuses null.
    if (releasesElements) {
        while (const void* element = dequeue())
            CFRelease(element);
    }
}

OSStatus SimpleQueueObject::enqueue(const void* element) {
    // Null is how dequeue and head report an empty queue, so it cannot be an element.
    if (element == nullptr)
        return kCMSimpleQueueError_RequiredParameterMissing;
    // A nonzero refuseWith turns each element away with that status, even when there is room.
    if (refuseWith != 0)
        return refuseWith;
    {
        std::lock_guard lock(mutex_);
        if (size_ == slots_.size())
            return kCMSimpleQueueError_QueueIsFull;
        // With capacity 4, first_ 3 and size_ 2, the element goes to slot (3 + 2) % 4 = 1.
        slots_[(first_ + size_) % slots_.size()] = element;
        ++size_;
    }
    // Called outside the lock so that the hook can use the queue, for instance dequeue, without
    // waiting on a mutex its own thread holds.
    if (onEnqueue)
        onEnqueue();
    return noErr;
}

const void* SimpleQueueObject::dequeue() {
    std::lock_guard lock(mutex_);
    if (size_ == 0)
        return nullptr;
    const void* element = slots_[first_];
    slots_[first_] = nullptr;
    // Wraps at the end of the ring: with capacity 4, slot 3 is followed by slot 0.
    first_ = (first_ + 1) % slots_.size();
    --size_;
    return element;
}

const void* SimpleQueueObject::head() {
    std::lock_guard lock(mutex_);
    // Only peeks; another thread may take the element before the caller acts on it.
    return size_ == 0 ? nullptr : slots_[first_];
}

std::size_t SimpleQueueObject::count() {
    std::lock_guard lock(mutex_);
    return size_;
}

void SimpleQueueObject::reset() {
    std::lock_guard lock(mutex_);
    std::fill(slots_.begin(), slots_.end(), nullptr);
    first_ = 0;
    size_ = 0;
}

} // namespace ostrel::platform

using namespace ostrel::platform;

extern "C" {

CFTypeID CMSimpleQueueGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::simpleQueue);
}

OSStatus CMSimpleQueueCreate(CFAllocatorRef, SInt32 capacity, CMSimpleQueueRef* queueOut) {
    if (queueOut == nullptr)
        return kCMSimpleQueueError_RequiredParameterMissing;
    *queueOut = nullptr;
    // Must come before the cast to std::size_t, where -1 would become an enormous capacity.
    if (capacity <= 0)
        return kCMSimpleQueueError_ParameterOutOfRange;
    *queueOut = reinterpret_cast<CMSimpleQueueRef>(
        static_cast<CFObject*>(new SimpleQueueObject(static_cast<std::size_t>(capacity))));
    return noErr;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element) {
    auto* object = asSimpleQueue(queue);
    if (object == nullptr)
        return kCMSimpleQueueError_RequiredParameterMissing;
    if (const std::int32_t status = injectedStatus("CMSimpleQueueEnqueue"))
        return status;
    return object->enqueue(element);
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue) {
    auto* object = asSimpleQueue(queue);
    // Null means either an empty queue or a reference that is not a queue.
    return object ? object->dequeue() : nullptr;
}

const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue) {
    auto* object = asSimpleQueue(queue);
    return object ? object->head() : nullptr;
}

SInt32 CMSimpleQueueGetCapacity(CMSimpleQueueRef queue) {
    auto* object = asSimpleQueue(queue);
    return object ? static_cast<SInt32>(object->capacity()) : 0;
}

SInt32 CMSimpleQueueGetCount(CMSimpleQueueRef queue) {
    auto* object = asSimpleQueue(queue);
    return object ? static_cast<SInt32>(object->count()) : 0;
}

OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue) {
    auto* object = asSimpleQueue(queue);
    if (object == nullptr)
        return kCMSimpleQueueError_RequiredParameterMissing;
    object->reset();
    return noErr;
}

} // extern "C"
