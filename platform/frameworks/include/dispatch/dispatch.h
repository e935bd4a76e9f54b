// The Dispatch stand-in: serial queues on real threads, the main queue, timer
// and data sources, with the platform's names. Blocks are C++ callables here:
// a lambda passes wherever the platform takes a block.
//
// Objects are reference counted by hand, as in C and C++ code on the
// platform: a create function returns one reference, dispatch_retain adds
// one, dispatch_release gives one up. A queue stays alive while blocks are
// waiting on it; a source stops firing when its last reference goes.
//
// Time: dispatch_time_t counts nanoseconds of the platform's host clock, so
// timers follow the virtual clock in tests.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>

struct dispatch_object_s {
    dispatch_object_s(const dispatch_object_s&) = delete;
    dispatch_object_s& operator=(const dispatch_object_s&) = delete;

protected:
    dispatch_object_s() = default;
    virtual ~dispatch_object_s() = default;
};
struct dispatch_queue_s : dispatch_object_s {};
struct dispatch_queue_attr_s : dispatch_object_s {};
struct dispatch_source_s : dispatch_object_s {};

typedef dispatch_object_s* dispatch_object_t;
typedef dispatch_queue_s* dispatch_queue_t;
typedef dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef dispatch_source_s* dispatch_source_t;

typedef std::function<void()> dispatch_block_t;
typedef void (*dispatch_function_t)(void* context);

// ---- Objects ----------------------------------------------------------------
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
void* dispatch_get_context(dispatch_object_t object);
void dispatch_set_context(dispatch_object_t object, void* context);
// Suspension is counted: each suspend needs one resume. Sources are created
// inactive; their first resume (or dispatch_activate) starts them. Resuming
// more often than suspended is a client bug and ends the process.
void dispatch_suspend(dispatch_object_t object);
void dispatch_resume(dispatch_object_t object);
void dispatch_activate(dispatch_object_t object);

// ---- Time -------------------------------------------------------------------
typedef std::uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_USEC 1000ull
#define USEC_PER_SEC 1000000ull

// `when` (or now, for DISPATCH_TIME_NOW) moved by `delta` nanoseconds.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);

// ---- Queues -----------------------------------------------------------------
typedef unsigned int qos_class_t;
enum : unsigned int {
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED = 0x19,
    QOS_CLASS_DEFAULT = 0x15,
    QOS_CLASS_UTILITY = 0x11,
    QOS_CLASS_BACKGROUND = 0x09,
    QOS_CLASS_UNSPECIFIED = 0x00,
};
#define QOS_MIN_RELATIVE_PRIORITY (-15)

#define DISPATCH_QUEUE_SERIAL (static_cast<dispatch_queue_attr_t>(nullptr))
#define DISPATCH_CURRENT_QUEUE_LABEL (static_cast<dispatch_queue_t>(nullptr))

// Attributes are immortal; they need no release. An unknown class or a
// relative priority outside QOS_MIN_RELATIVE_PRIORITY...0 yields null.
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t qos_class, int relative_priority);
// A serial queue. The label is copied; null means no label. Quality of
// service is recorded (dispatch_queue_get_qos_class) but does not change how
// threads are scheduled here.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// The queue's label, or with DISPATCH_CURRENT_QUEUE_LABEL the label of the
// queue running the caller ("" outside every queue).
const char* dispatch_queue_get_label(dispatch_queue_t queue);
qos_class_t dispatch_queue_get_qos_class(dispatch_queue_t queue, int* relative_priority);

// The main queue, drained by the main thread's run loop (CFRunLoopRun,
// CFRunLoopRunInMode, dispatch_main). A process whose main thread never runs
// the run loop (a Node.js host) has the platform serve it on a dedicated
// thread instead; see platform/README.md.
dispatch_queue_t dispatch_get_main_queue();
// Never returns: the calling main thread serves the main queue for good.
[[noreturn]] void dispatch_main();

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Waits until the block has run on the queue. Called on the queue itself (or
// on the main queue from the main thread that should drain it), it would wait
// forever: the process ends with a client-bug message instead.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Runs the block on the queue once the host clock has reached `when`.
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context, dispatch_function_t work);

// End the process unless the caller is (or is not) running on `queue`.
void dispatch_assert_queue(dispatch_queue_t queue);
void dispatch_assert_queue_not(dispatch_queue_t queue);

typedef long dispatch_once_t;
void dispatch_once(dispatch_once_t* predicate, dispatch_block_t block);
void dispatch_once_f(dispatch_once_t* predicate, void* context, dispatch_function_t function);

// ---- Sources ----------------------------------------------------------------
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
extern const struct dispatch_source_type_s ostrel_dispatch_source_type_timer;
extern const struct dispatch_source_type_s ostrel_dispatch_source_type_data_add;
extern const struct dispatch_source_type_s ostrel_dispatch_source_type_data_or;
#define DISPATCH_SOURCE_TYPE_TIMER (&ostrel_dispatch_source_type_timer)
#define DISPATCH_SOURCE_TYPE_DATA_ADD (&ostrel_dispatch_source_type_data_add)
#define DISPATCH_SOURCE_TYPE_DATA_OR (&ostrel_dispatch_source_type_data_or)

// An inactive source whose handlers run on `queue` (the queue is retained).
// Null for an unknown type or a null queue.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle,
                                         std::uintptr_t mask, dispatch_queue_t queue);
// Timer: first fire at `start` (DISPATCH_TIME_NOW: now; DISPATCH_TIME_FOREVER:
// never), then every `interval` nanoseconds (0 or DISPATCH_TIME_FOREVER: once).
// Fires exactly at each deadline; the leeway is accepted and not used. Fires
// that pass while the handler is still busy, or while the source is
// suspended, are coalesced into one handler call whose
// dispatch_source_get_data is their number. Setting a new timer clears fires
// not yet delivered. A timer already due when it is set or first resumed
// fires at once; with the virtual clock that call waits for the handler,
// unless it is made on the timer's own queue (then the handler follows the
// block in progress).
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, std::uint64_t interval,
                               std::uint64_t leeway);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
// The function receives the source's context (dispatch_set_context).
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler);
// No event handler call starts after cancellation; the cancel handler, if
// any, runs on the queue after the handler call in progress.
void dispatch_source_cancel(dispatch_source_t source);
long dispatch_source_testcancel(dispatch_source_t source);
// Inside the event handler: the fires (timer) or merged value (data sources)
// this call delivers.
unsigned long dispatch_source_get_data(dispatch_source_t source);
// Data sources: adds (DATA_ADD) or ors (DATA_OR) `value` in and schedules the
// handler; 0 does nothing.
void dispatch_source_merge_data(dispatch_source_t source, unsigned long value);
