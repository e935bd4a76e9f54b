// The Dispatch functions over the queue, source and scheduler objects.
#include "MainQueue.hpp"
#include "Source.hpp"
#include "TimerScheduler.hpp"

#include <OstrelPlatform/Testing.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

// Puts a C interface over reference-counted C++ objects, most entry points first checking their
// arguments and ending the process through clientBug on misuse. Blocks and function-plus-context
// pairs alike become a WorkItem, so both forms of a call share one path. Asynchronous calls
// enqueue the item, synchronous ones enqueue it and wait on a Completion, and delayed ones hang it
// on a one-shot timer core given to the TimerScheduler. Sources are thin handles over a shared
// SourceCore. The state kept here is two live counters, a table of queue attributes and one lock
// behind dispatch_once.
struct dispatch_source_type_s {
    ostrel::platform::dispatch::SourceType type;
};
// dispatch_source_create takes a pointer to one of these constants and copies its type into the
// new core.
const dispatch_source_type_s ostrel_dispatch_source_type_timer{ostrel::platform::dispatch::SourceType::timer};
const dispatch_source_type_s ostrel_dispatch_source_type_data_add{
    ostrel::platform::dispatch::SourceType::dataAdd};
const dispatch_source_type_s ostrel_dispatch_source_type_data_or{
    ostrel::platform::dispatch::SourceType::dataOr};

namespace ostrel::platform::dispatch {
namespace {
// Relaxed: the count is a statistic read after the threads that changed it
// have been joined or synchronised by the test.
std::atomic<long> liveObjects{0};
} // namespace

DispatchObject::DispatchObject(bool immortal) : ReferenceCounted(liveObjects, immortal) {}

long DispatchObject::liveCount() {
    return liveObjects.load(std::memory_order_relaxed);
}

namespace {
// Relaxed, as liveObjects.
std::atomic<long> liveTimers{0};
} // namespace

// The count follows Source handles, not cores: the core that after() makes has no Source, so a
// pending dispatch_after does not show in liveTimerCount. The body reads core_ because the
// parameter has been moved from.
Source::Source(std::shared_ptr<SourceCore> core) : DispatchObject(), core_(std::move(core)) {
    if (core_->type() == SourceType::timer)
        liveTimers.fetch_add(1, std::memory_order_relaxed);
}

// The core is shared and can outlive this handle, so it is cancelled explicitly instead of relying
// on its destruction.
Source::~Source() {
    core_->cancel(false);
    if (core_->type() == SourceType::timer)
        liveTimers.fetch_sub(1, std::memory_order_relaxed);
}

long Source::liveTimerCount() {
    return liveTimers.load(std::memory_order_relaxed);
}

// An object inherits its handle type and DispatchObject as separate bases, as QueueAttribute does,
// so the conversion is resolved at run time and may adjust the pointer.
DispatchObject* objectFor(dispatch_object_t handle) {
    if (handle == nullptr)
        clientBug("Dispatch call with a null object");
    return dynamic_cast<DispatchObject*>(handle);
}

// Does not return. Callers depend on that: after a failed check they have no return of their own
// and would go on to use the bad argument.
void clientBug(const char* what) {
    std::fprintf(stderr, "BUG IN CLIENT OF LIBDISPATCH: %s\n", what);
    std::abort();
}

// On Linux the thread ID equals the process ID only in the process's initial thread.
bool isMainThread() {
    return gettid() == getpid();
}

namespace {

// Constructed as immortal because one instance is handed to everyone who asks for the same class
// and priority.
class QueueAttribute final : public DispatchObject, public dispatch_queue_attr_s {
public:
    QueueAttribute(qos_class_t qos, int relativePriority)
        : DispatchObject(true), qos(qos), relativePriority(relativePriority) {}
    const qos_class_t qos;
    const int relativePriority;
};

// A class's position here is its row in attributeFor's table. The table is built from this array
// and looked up by it, so the two stay in step.
constexpr std::array<qos_class_t, 6> qosClasses{QOS_CLASS_UNSPECIFIED,    QOS_CLASS_BACKGROUND,
                                                QOS_CLASS_UTILITY,        QOS_CLASS_DEFAULT,
                                                QOS_CLASS_USER_INITIATED, QOS_CLASS_USER_INTERACTIVE};
// Counts the priorities from 0 down to the minimum inclusive; a minimum of -15 gives 16.
constexpr int relativePriorities = 1 - QOS_MIN_RELATIVE_PRIORITY;

// The caller must have checked both arguments, as the index is not bounds-checked. With 16
// priorities per class, QOS_CLASS_UTILITY (row 2) at priority -3 is entry 2 * 16 + 3 = 35.
QueueAttribute* attributeFor(std::size_t qosIndex, int relativePriority) {
    // Built once, on the first call, and never freed, so attribute pointers stay valid until the
    // process ends.
    static const auto* table = [] {
        auto* attributes = new std::vector<QueueAttribute*>;
        for (qos_class_t qos : qosClasses) {
            for (int priority = 0; priority < relativePriorities; ++priority)
                attributes->push_back(new QueueAttribute(qos, -priority));
        }
        return attributes;
    }();
    return (*table)[qosIndex * relativePriorities + static_cast<std::size_t>(-relativePriority)];
}

Queue& checkedQueue(dispatch_queue_t queue) {
    if (queue == nullptr)
        clientBug("Dispatch call with a null queue");
    return *queueFor(queue);
}

// Waiting on the queue one is running on would never end, since the new item cannot start until
// the waiting block returns. The main thread outside any block is in the same position if it is
// the one serving the main queue.
void checkCanWait(Queue& queue) {
    auto& main = MainQueue::shared();
    if (Queue::current() == &queue ||
        (&queue == &main && Queue::current() == nullptr && main.servedByCallingThread()))
        clientBug("dispatch_sync called on queue already owned by current thread");
}

bool isOnQueue(Queue& queue) {
    if (Queue::current() == &queue)
        return true;
    // Outside every block the main thread counts as running the main queue.
    auto& main = MainQueue::shared();
    return &queue == &main && Queue::current() == nullptr && main.servedByCallingThread();
}

// The queued lambda refers to work and done in this stack frame, which is sound only because the
// frame stays until done is signalled.
void syncOn(Queue& queue, WorkItem work) {
    checkCanWait(queue);
    Completion done;
    queue.enqueue(WorkItem{[&] {
        work.run();
        // Must come last: once signalled, the waiting caller may return and destroy both captured
        // objects.
        done.signal();
    }});
    done.wait();
}

// A time of "forever" drops the work without queueing it. Otherwise the handler and the time are
// set before activation, so the core cannot fire without them, and the endless interval makes it
// fire just once.
void after(dispatch_time_t when, Queue& queue, WorkItem work) {
    if (when == DISPATCH_TIME_FOREVER)
        return;
    auto core = std::make_shared<SourceCore>(SourceType::timer, queue);
    core->setEventHandler(std::move(work), false);
    TimerScheduler::shared().configure(*core, when, DISPATCH_TIME_FOREVER);
    core->activate(); // the scheduler keeps the core until it has fired
}

// Recursive so that a once function may itself call dispatch_once with another predicate. Never
// destroyed, so it still works while static objects are being torn down.
std::recursive_mutex& onceMutex() {
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

} // namespace
} // namespace ostrel::platform::dispatch

namespace ostrel::platform::testing {
long liveDispatchObjectCount() {
    return dispatch::DispatchObject::liveCount();
}

long liveDispatchTimerCount() {
    return dispatch::Source::liveTimerCount();
}

// Returns false if no queue has the label. If block A queues C behind the first barrier, that
// barrier sees C waiting and a second round follows; the second finds nothing and ends the loop.
// Calling this from the queue itself aborts in checkCanWait, and a block that keeps requeueing
// itself keeps the loop going.
bool drainDispatchQueue(const std::string& label) {
    dispatch::Queue* queue = dispatch::Queue::retainNewestLabelled(label);
    if (queue == nullptr)
        return false;
    // Each round is one barrier; blocks that queued more behind it need another.
    for (bool more = true; more;)
        dispatch::syncOn(*queue, dispatch::WorkItem{[&] { more = queue->hasWaitingItems(); }});
    queue->release();
    return true;
}
} // namespace ostrel::platform::testing

using namespace ostrel::platform;
using namespace ostrel::platform::dispatch;

void dispatch_retain(dispatch_object_t object) {
    objectFor(object)->retain();
}
void dispatch_release(dispatch_object_t object) {
    objectFor(object)->release();
}
void* dispatch_get_context(dispatch_object_t object) {
    return objectFor(object)->context();
}
void dispatch_set_context(dispatch_object_t object, void* context) {
    objectFor(object)->setContext(context);
}
void dispatch_suspend(dispatch_object_t object) {
    objectFor(object)->suspend();
}
void dispatch_resume(dispatch_object_t object) {
    objectFor(object)->resume();
}
void dispatch_activate(dispatch_object_t object) {
    objectFor(object)->activate();
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER)
        return DISPATCH_TIME_FOREVER;
    const std::uint64_t base = when == DISPATCH_TIME_NOW ? hostTimeNanoseconds() : when;
    if (delta >= 0) {
        const auto forward = static_cast<std::uint64_t>(delta);
        // Compares before adding, so the sum cannot wrap: a base 5 below "forever" moved on by 10
        // gives "forever", not 4.
        return base >= DISPATCH_TIME_FOREVER - forward ? DISPATCH_TIME_FOREVER : base + forward;
    }
    // Negating as unsigned also handles the most negative delta, whose magnitude does not fit in a
    // signed 64-bit integer. A delta of -5 gives 5.
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(delta);
    // The earliest representable time; 0 would mean "now".
    return base > back ? base - back : 1;
}

// The attribute passed in is ignored, so calls do not build on one another. An unknown class or
// out-of-range priority gives null, which dispatch_queue_create treats as unspecified class and
// priority 0.
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t, qos_class_t qos_class,
                                                              int relative_priority) {
    const auto found = std::find(qosClasses.begin(), qosClasses.end(), qos_class);
    if (found == qosClasses.end() || relative_priority > 0 || relative_priority < QOS_MIN_RELATIVE_PRIORITY)
        return nullptr;
    return attributeFor(static_cast<std::size_t>(found - qosClasses.begin()), relative_priority);
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
    // The unchecked cast relies on non-null attributes coming from attributeFor's table.
    auto* attribute = static_cast<QueueAttribute*>(attr);
    return new Queue(label, attribute != nullptr ? attribute->qos : QOS_CLASS_UNSPECIFIED,
                     attribute != nullptr ? attribute->relativePriority : 0);
}

// The current-queue marker selects the running block's queue, then the main queue if this thread
// serves it, and otherwise an empty string.
const char* dispatch_queue_get_label(dispatch_queue_t queue) {
    if (queue != DISPATCH_CURRENT_QUEUE_LABEL)
        return queueFor(queue)->label();
    if (Queue* current = Queue::current())
        return current->label();
    auto& main = MainQueue::shared();
    return main.servedByCallingThread() ? main.label() : "";
}

qos_class_t dispatch_queue_get_qos_class(dispatch_queue_t queue, int* relative_priority) {
    Queue& checked = checkedQueue(queue);
    if (relative_priority != nullptr)
        *relative_priority = checked.relativePriority();
    return checked.qos();
}

dispatch_queue_t dispatch_get_main_queue() {
    return &MainQueue::shared();
}

void dispatch_main() {
    if (!isMainThread())
        clientBug("dispatch_main() must be called on the main thread");
    // With honourStop cleared, a stop request does not end this run.
    MainQueue::RunOptions forever;
    forever.honourStop = false;
    MainQueue::shared().run(forever);
    std::abort(); // unreachable: a run without a deadline or stop never ends
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    if (!block)
        clientBug("dispatch_async with a null block");
    checkedQueue(queue).enqueue(WorkItem{std::move(block)});
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    if (work == nullptr)
        clientBug("dispatch_async_f with a null function");
    // The first slot is for a block and stays empty; the function and its context fill the others.
    checkedQueue(queue).enqueue(WorkItem{{}, work, context});
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
    if (!block)
        clientBug("dispatch_sync with a null block");
    syncOn(checkedQueue(queue), WorkItem{std::move(block)});
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    if (work == nullptr)
        clientBug("dispatch_sync_f with a null function");
    syncOn(checkedQueue(queue), WorkItem{{}, work, context});
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    if (!block)
        clientBug("dispatch_after with a null block");
    after(when, checkedQueue(queue), WorkItem{std::move(block)});
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context, dispatch_function_t work) {
    if (work == nullptr)
        clientBug("dispatch_after_f with a null function");
    after(when, checkedQueue(queue), WorkItem{{}, work, context});
}

void dispatch_assert_queue(dispatch_queue_t queue) {
    if (!isOnQueue(checkedQueue(queue)))
        clientBug("Block was expected to execute on another queue");
}

// Outside every block, the main thread fails this check for the main queue while serving it.
void dispatch_assert_queue_not(dispatch_queue_t queue) {
    if (isOnQueue(checkedQueue(queue)))
        clientBug("Block was not expected to execute on this queue");
}

// The context is the address of the local block, which works because dispatch_once_f has finished
// with it by the time it returns.
void dispatch_once(dispatch_once_t* predicate, dispatch_block_t block) {
    dispatch_once_f(predicate, &block, [](void* context) { (*static_cast<dispatch_block_t*>(context))(); });
}

void dispatch_once_f(dispatch_once_t* predicate, void* context, dispatch_function_t function) {
    // Acquire pairs with the release below: whoever sees "done" sees what the function wrote.
    if (__atomic_load_n(predicate, __ATOMIC_ACQUIRE) == ~0l)
        return;
    // One lock serves all predicates, so a function running here must not wait for another thread
    // that is entering its own first dispatch_once.
    std::lock_guard lock(onceMutex());
    // Another thread may have finished the function while this one waited. Relaxed is enough, as
    // the lock already orders the two.
    if (__atomic_load_n(predicate, __ATOMIC_RELAXED) == ~0l)
        return;
    function(context);
    // Stored only after the function returns; if it throws, the predicate stays unset and a later
    // call runs it again.
    __atomic_store_n(predicate, ~0l, __ATOMIC_RELEASE);
}

// The two unnamed arguments are ignored. Unlike most calls here, a null type or queue gives null
// instead of aborting.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t, std::uintptr_t,
                                         dispatch_queue_t queue) {
    if (type == nullptr || queue == nullptr)
        return nullptr;
    return new Source(std::make_shared<SourceCore>(type->type, *queueFor(queue)));
}

namespace {
Source& checkedSource(dispatch_source_t source) {
    if (source == nullptr)
        clientBug("Dispatch call with a null source");
    return *sourceFor(source);
}
} // namespace

// The last argument, the leeway, is ignored.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, std::uint64_t interval,
                               std::uint64_t) {
    Source& checked = checkedSource(source);
    if (checked.core().type() != SourceType::timer)
        clientBug("dispatch_source_set_timer on a source that is not a timer");
    TimerScheduler::shared().configure(checked.core(), start, interval);
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
    checkedSource(source).core().setEventHandler(WorkItem{std::move(handler)}, false);
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
    // No context is known here, so that slot is null and the flag is true, where the block form
    // passes false.
    checkedSource(source).core().setEventHandler(WorkItem{{}, handler, nullptr}, true);
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler) {
    checkedSource(source).core().setCancelHandler(WorkItem{std::move(handler)}, false);
}

void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler) {
    checkedSource(source).core().setCancelHandler(WorkItem{{}, handler, nullptr}, true);
}

void dispatch_source_cancel(dispatch_source_t source) {
    checkedSource(source).core().cancel(true);
}

long dispatch_source_testcancel(dispatch_source_t source) {
    return checkedSource(source).core().cancelled() ? 1 : 0;
}

unsigned long dispatch_source_get_data(dispatch_source_t source) {
    return checkedSource(source).core().currentData();
}

void dispatch_source_merge_data(dispatch_source_t source, unsigned long value) {
    Source& checked = checkedSource(source);
    if (checked.core().type() == SourceType::timer)
        clientBug("dispatch_source_merge_data on a timer source");
    checked.core().post(value);
}
