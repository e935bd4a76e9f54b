/*
 * Collects event values in pending_ and hands them to a handler, normally as one call on the
 * source's queue. post and postToRun merge a value and queue a call if none is waiting; call then
 * takes the whole sum and runs the handler, while deliverInline does so on the calling thread.
 * mutex_ guards this state and is released before a handler runs, so handlers may post, suspend or
 * cancel their own source.
 */
#include "Source.hpp"

#include "TimerScheduler.hpp"

#include <utility>

namespace ostrel::platform::dispatch {

SourceCore::SourceCore(SourceType type, Queue& queue) : type_(type), queue_(queue) {
    // Keeps the queue alive for as long as the core exists, even if its owner lets go of it first.
    queue_.retain();
}

SourceCore::~SourceCore() {
    queue_.release();
}

void SourceCore::setEventHandler(WorkItem handler, bool sourceContext) {
    // Stays null for an empty handler, which removes the current one. Sharing it lets a call in
    // progress finish with the handler it started with after a replacement.
    std::shared_ptr<const Handler> shared;
    if (handler.function != nullptr || handler.block)
        shared = std::make_shared<const Handler>(Handler{std::move(handler), sourceContext});
    std::lock_guard lock(mutex_);
    if (!cancelled_)
        eventHandler_ = std::move(shared);
}

void SourceCore::setCancelHandler(WorkItem handler, bool sourceContext) {
    std::shared_ptr<const Handler> shared;
    if (handler.function != nullptr || handler.block)
        shared = std::make_shared<const Handler>(Handler{std::move(handler), sourceContext});
    std::lock_guard lock(mutex_);
    if (!cancelled_)
        cancelHandler_ = std::move(shared);
}

void SourceCore::setContext(void* context) {
    std::lock_guard lock(mutex_);
    context_ = context;
}

void SourceCore::suspend() {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
}

void SourceCore::resume() {
    bool firstActivation = false;
    {
        std::lock_guard lock(mutex_);
        if (suspendCount_ == 0)
            clientBug("Over-resume of an object");
        // With suspendCount_ at 2, the first resume leaves 1 and returns here; the second reaches
        // 0 and delivers what gathered meanwhile.
        if (--suspendCount_ > 0)
            return;
        firstActivation = !activated_;
        activated_ = true;
        if (pending_ > 0 && !queuedCall_ && !cancelled_)
            queueCallLocked(false);
    }
    // Done after the unlock, so the scheduler can call back into this source without a deadlock.
    if (firstActivation && type_ == SourceType::timer)
        TimerScheduler::shared().activate(*this);
}

void SourceCore::activate() {
    {
        std::lock_guard lock(mutex_);
        if (activated_)
            return;
    }
    resume();
}

void SourceCore::cancel(bool runCancelHandler) {
    std::shared_ptr<const Handler> cancelHandler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return;
        cancelled_ = true;
        pending_ = 0;
        // Moved out, so the cancel handler can run at most once. A call already queued finds
        // nothing pending and only signals its completion.
        cancelHandler = std::move(cancelHandler_);
        eventHandler_.reset();
    }
    if (type_ == SourceType::timer)
        TimerScheduler::shared().remove(*this);
    if (runCancelHandler && cancelHandler) {
        // Queued behind any handler call in progress or waiting, so it runs last.
        queue_.enqueue(
            WorkItem{[self = shared_from_this(), cancelHandler] { self->runHandler(*cancelHandler, 0); }});
    }
}

bool SourceCore::activated() {
    std::lock_guard lock(mutex_);
    return activated_;
}

bool SourceCore::cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// With 5 pending, a value of 4 leaves 5 for dataOr, as the bit is already set, and 9 for the other
// types.
void SourceCore::mergeLocked(unsigned long value) {
    if (type_ == SourceType::dataOr)
        pending_ |= value;
    else
        pending_ += value;
}

// Two posts of 2 and 3 before the call runs give one handler call with 5, and both callers get the
// same Completion. Null means there is no call to wait for; a value posted while inactive stays
// pending for resume.
std::shared_ptr<Completion> SourceCore::post(unsigned long value) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || value == 0)
        return nullptr;
    mergeLocked(value);
    if (!activeLocked())
        return nullptr;
    if (!queuedCall_)
        queueCallLocked(false);
    return queuedCall_;
}

// True makes the calling thread the queue's runner, which must then call drain on it. False means
// the value was dropped, left pending or passed to a call that runs elsewhere.
bool SourceCore::postToRun(unsigned long value) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || value == 0)
        return false;
    mergeLocked(value);
    if (!activeLocked() || queuedCall_)
        return false;
    return queueCallLocked(true);
}

bool SourceCore::queueCallLocked(bool toRun) {
    queuedCall_ = std::make_shared<Completion>();
    // The captured reference keeps the core alive until the call has run, so the core must be
    // owned by a shared_ptr. The queue's lock is taken inside mutex_ here; keep that order.
    WorkItem call{[self = shared_from_this()] { self->call(); }};
    if (toRun)
        return queue_.enqueueToRun(std::move(call));
    queue_.enqueue(std::move(call));
    return false;
}

void SourceCore::deliverInline(unsigned long value) {
    std::shared_ptr<const Handler> handler;
    unsigned long data = 0;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || value == 0)
            return;
        mergeLocked(value);
        if (!activeLocked() || !eventHandler_)
            return;
        // Takes earlier values as well, so a call already queued may find 0 and skip the handler.
        data = std::exchange(pending_, 0);
        handler = eventHandler_;
    }
    runHandler(*handler, data);
}

void SourceCore::clearPending() {
    std::lock_guard lock(mutex_);
    pending_ = 0;
}

void SourceCore::call() {
    std::shared_ptr<Completion> completion;
    std::shared_ptr<const Handler> handler;
    unsigned long data = 0;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the handler runs, so a value posted during it queues a new call instead
        // of joining one that has already taken its data.
        completion = std::move(queuedCall_);
        // Suspended meanwhile: the data waits for the resume, which queues a new call.
        if (activeLocked() && pending_ > 0 && eventHandler_) {
            data = std::exchange(pending_, 0);
            handler = eventHandler_;
        }
    }
    if (handler)
        runHandler(*handler, data);
    // Signalled even when no handler ran, or a thread waiting on the Completion would hang after a
    // suspend or cancel.
    if (completion)
        completion->signal();
}

void SourceCore::runHandler(const Handler& handler, unsigned long data) {
    current_.store(data, std::memory_order_relaxed);
    if (handler.sourceContext && handler.item.function != nullptr) {
        void* context = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Read when the handler runs, not when it was set, so a later setContext still counts.
            context = context_;
        }
        handler.item.function(context);
    } else {
        handler.item.run();
    }
}

void Source::setContext(void* context) {
    // Two copies are kept: context() reads the base's, runHandler the core's, so both must be
    // updated.
    DispatchObject::setContext(context);
    core_->setContext(context);
}

} // namespace ostrel::platform::dispatch
