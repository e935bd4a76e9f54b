// What the code-signing services were asked about a process while a
// framework waited for one answer: the camera-extension framework watches
// the calls an extension makes for a client's pid while it decides whether
// that client may start a stream, so that the system log can say whether a
// refusal came from the signature check or from a decision made before any.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::platform {

struct CodeSigningCall {
    std::string function; // "SecCodeCheckValidity", ...
    std::int32_t status = 0;
};

// Collects, from construction to destruction, the code-signing calls made in
// this process for `pid`, and those that name no process (a requirement
// being made). Watches of the same pid from several threads each see every
// such call. Any thread; not real-time safe.
class CodeSigningWatch {
public:
    explicit CodeSigningWatch(std::int32_t pid);
    ~CodeSigningWatch();
    CodeSigningWatch(const CodeSigningWatch&) = delete;
    CodeSigningWatch& operator=(const CodeSigningWatch&) = delete;

    std::vector<CodeSigningCall> calls() const;

    // Called by the code-signing services as each call returns; `pid` 0 for
    // a call about no process. Any thread.
    static void noteCall(std::int32_t pid, const char* function, std::int32_t status);

private:
    const std::int32_t pid_;
    mutable std::mutex mutex_;
    std::vector<CodeSigningCall> calls_;
};

} // namespace ostrel::platform
