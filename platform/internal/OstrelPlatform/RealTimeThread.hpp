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

} // namespace ostrel::platform
