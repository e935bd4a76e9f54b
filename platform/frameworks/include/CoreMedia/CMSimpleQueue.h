#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

// A bounded FIFO of pointers, safe for one producer and one consumer on
// different threads (and for count/capacity reads from either).
typedef struct opaqueCMSimpleQueue* CMSimpleQueueRef;

enum : OSStatus {
    kCMSimpleQueueError_AllocationFailed = -12770,
    kCMSimpleQueueError_RequiredParameterMissing = -12771,
    kCMSimpleQueueError_ParameterOutOfRange = -12772,
    kCMSimpleQueueError_QueueIsFull = -12773,
};

CFTypeID CMSimpleQueueGetTypeID(void);
OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, SInt32 capacity, CMSimpleQueueRef* queueOut);
// The queue stores the pointer as it is; ownership conventions belong to its users.
OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// Null when empty.
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue);
SInt32 CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);
SInt32 CMSimpleQueueGetCount(CMSimpleQueueRef queue);
OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue);

} // extern "C"
