#include "ResultMessage.hpp"

#include <atomic>

namespace ostrel::activation {
namespace {
// Relaxed: a statistic, read after the threads that changed it are done.
std::atomic<long> liveMessages{0};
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
