#include "ResultMessage.hpp"

#include <atomic>

#ifdef OSTREL_ACTIVATION_COUNT_MESSAGES
#include <cstdio>
#include <unistd.h>
#endif

namespace ostrel::activation {
namespace {
// Relaxed: a statistic, read after the threads that changed it are done.
std::atomic<long> liveMessages{0};

#ifdef OSTREL_ACTIVATION_COUNT_MESSAGES
// The test build checks at exit that every message was freed, and turns a
// leak into a failing exit status the tests see.
struct ExitCheck {
    ~ExitCheck() {
        const long leaked = liveMessages.load(std::memory_order_relaxed);
        if (leaked == 0)
            return;
        std::fprintf(stderr, "OstrelCameraActivation: %ld result messages not freed\n", leaked);
        std::fflush(stderr);
        _exit(70);
    }
} exitCheck;
#endif
} // namespace

ResultMessage::ResultMessage(std::string_view text) : text(text) {
    liveMessages.fetch_add(1, std::memory_order_relaxed);
}

ResultMessage::~ResultMessage() {
    liveMessages.fetch_sub(1, std::memory_order_relaxed);
}

long ResultMessage::live() {
    return liveMessages.load(std::memory_order_relaxed);
}

} // namespace ostrel::activation
