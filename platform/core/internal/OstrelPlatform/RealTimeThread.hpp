// Real-time scheduling for the threads that run audio cycles: SCHED_FIFO
// when the system grants it, else the thread keeps its normal scheduling
// without a word (a machine that refuses it still plays, with more risk of
// missing a deadline under load).
#pragma once

#include <pthread.h>
#include <sched.h>

namespace ostrel::platform {

// Called by the thread itself before its first cycle. Returns whether the
// system granted it.
inline bool requestRealTimeScheduling(int priority = 47) {
    sched_param parameters{};
    parameters.sched_priority = priority;
    const int highest = ::sched_get_priority_max(SCHED_FIFO);
    if (highest > 0 && parameters.sched_priority > highest)
        parameters.sched_priority = highest;
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &parameters) == 0;
}

// For threads that pass media along as soon as it arrives (a frame's
// delivery, the service's routing): SCHED_FIFO below the audio cycles'
// priority, so that on a busy machine a wake-up runs at once instead of
// waiting out other processes' time slices. Threads and processes this
// thread starts get normal scheduling (reset on fork), so that an elevated
// routing thread never hands its priority to the work it starts. Quietly
// keeps normal scheduling where the system refuses. The calling thread.
inline constexpr int mediaDeliveryPriority = 40;
inline bool requestRealTimeDelivery(int priority = mediaDeliveryPriority) {
    sched_param parameters{};
    parameters.sched_priority = priority;
    return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0;
}

// Back to normal scheduling, for a pooled thread that was elevated for one
// piece of work. The calling thread.
inline void endRealTimeDelivery() {
    sched_param parameters{};
    parameters.sched_priority = 0;
    ::sched_setscheduler(0, SCHED_OTHER, &parameters);
}

} // namespace ostrel::platform
