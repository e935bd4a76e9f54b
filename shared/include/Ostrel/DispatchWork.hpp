// C++ callables on Dispatch queues through the platform's function-pointer
// calls (dispatch_async_f, dispatch_sync_f), so that code which is compiled
// as C++ on the Mac, where a queue takes blocks and not C++ callables, can
// still hand a lambda to a queue. Each work item is boxed on the heap and
// freed by the call that runs it.
#pragma once

#include <dispatch/dispatch.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace ostrel {

// Runs `work` on `queue` later; the queue owns it until it has run.
template <typename Work> void dispatchAsync(dispatch_queue_t queue, Work&& work) {
    using Box = std::decay_t<Work>;
    auto box = std::make_unique<Box>(std::forward<Work>(work));
    dispatch_async_f(queue, box.release(), [](void* context) {
        const std::unique_ptr<Box> owned(static_cast<Box*>(context));
        (*owned)();
    });
}

// Runs `work` on `queue` and waits until it has run. Never from `queue`
// itself: the platform ends the process for that.
template <typename Work> void dispatchSync(dispatch_queue_t queue, Work& work) {
    dispatch_sync_f(queue, &work, [](void* context) { (*static_cast<Work*>(context))(); });
}

} // namespace ostrel
