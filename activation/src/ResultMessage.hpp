// One result text on its way to JavaScript: made by OstrelActivation's emit
// or emitLast on the main queue, owned by the threadsafe function's queue
// meanwhile, and freed by deliver on the JavaScript thread (or at once when
// the queue refuses it).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::activation {

struct ResultMessage {
    explicit ResultMessage(std::string_view text);
    ~ResultMessage();
    ResultMessage(const ResultMessage&) = delete;
    ResultMessage& operator=(const ResultMessage&) = delete;

    // Messages made and not yet freed (any thread).
    static long live();

    const std::string text;
};

} // namespace ostrel::activation
