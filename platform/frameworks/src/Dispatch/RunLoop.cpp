// CoreFoundation's run loop. Only the main thread's loop has a source, the
// main dispatch queue; the loops of other threads have nothing to run.
#include "MainQueue.hpp"

#include <OstrelPlatform/CFRuntime.hpp>

#include <OstrelPlatform/Testing.hpp>

#include <CoreFoundation/CFRunLoop.h>

#include <memory>

namespace ostrel::platform::dispatch {
namespace {

// Carries identity only: waiting blocks and stop requests are kept in MainQueue, and loops are
// told apart by address.
class RunLoop final : public CFObject {
public:
    explicit RunLoop(bool main) : CFObject(CFTypeKind::runLoop, true), main(main) {}
    const bool main;
};

RunLoop& mainLoop() {
    // Never deleted, so the handle stays valid while static objects are destroyed at exit.
    static auto* loop = new RunLoop(true);
    return *loop;
}

RunLoop& currentLoop() {
    if (isMainThread())
        return mainLoop();
    // Freed when its thread ends, so a handle to it must not be used after that.
    thread_local std::unique_ptr<RunLoop> loop = std::make_unique<RunLoop>(false);
    return *loop;
}

CFRunLoopRef handleFor(RunLoop& loop) {
    // The cast to the CFObject base comes first so that the handle holds the base's address;
    // isMain depends on the same conversion being used throughout.
    return reinterpret_cast<CFRunLoopRef>(static_cast<CFObject*>(&loop));
}

bool isMain(CFRunLoopRef loop) {
    return loop == handleFor(mainLoop());
}

} // namespace

} // namespace ostrel::platform::dispatch

namespace ostrel::platform::testing {
// Switching off blocks the caller until the dedicated thread has left its loop, unless called from
// a main queue block.
void serveMainQueueOnDedicatedThread(bool on) {
    dispatch::MainQueue::shared().setDedicatedThread(on);
}
} // namespace ostrel::platform::testing

using namespace ostrel::platform;
using namespace ostrel::platform::dispatch;

// Modes are compared with CFEqual, so a caller's own string with the same text selects the mode
// too.
const CFStringRef kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFTypeID CFRunLoopGetTypeID(void) {
    return static_cast<CFTypeID>(CFTypeKind::runLoop);
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    return handleFor(currentLoop());
}

CFRunLoopRef CFRunLoopGetMain(void) {
    return handleFor(mainLoop());
}

// The default options set no deadline and honour stops, so on the main thread this returns only
// after CFRunLoopStop. Other threads have no source and return at once.
void CFRunLoopRun(void) {
    if (!isMainThread())
        return;
    MainQueue::shared().run(MainQueue::RunOptions{});
}

CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled) {
    // Both modes serve the same queue; another mode has no source, which is reported as finished
    // without waiting.
    if (!isMainThread() || mode == nullptr ||
        !(CFEqual(mode, kCFRunLoopDefaultMode) || CFEqual(mode, kCFRunLoopCommonModes)))
        return kCFRunLoopRunFinished;
    MainQueue::RunOptions options;
    options.returnAfterOne = returnAfterSourceHandled;
    if (seconds <= 0) {
        // The budget limits the run to blocks already waiting, and the deadline of now keeps it
        // from sleeping when those cannot be taken, for instance while the queue is suspended.
        options.onlyWaiting = true;
        options.deadline = std::chrono::steady_clock::now();
    } else {
        // 0.25 seconds becomes a deadline 250 ms from now on the steady clock, which changes to
        // the wall clock do not move.
        options.deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
    }
    return MainQueue::shared().run(options);
}

// Stopping another thread's loop does nothing, since such a loop never waits.
void CFRunLoopStop(CFRunLoopRef loop) {
    if (loop != nullptr && isMain(loop))
        MainQueue::shared().stop();
}

void CFRunLoopWakeUp(CFRunLoopRef loop) {
    if (loop != nullptr && isMain(loop))
        MainQueue::shared().wakeUp();
}
