// The framework's own thread: work that must not run on the caller's
// thread, such as a consume request for a client in another process or a
// completion delivered later, runs there in order.
#include "ClientsAndStreams.hpp"

#include <thread>

namespace ostrel::platform {
namespace {

struct FrameworkThread {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> work;
    bool running = false;
};

FrameworkThread& frameworkThread() {
    // Lives for the whole process: its thread may still be delivering when
    // static destructors run.
    static FrameworkThread* thread = new FrameworkThread;
    return *thread;
}

} // namespace

void postToFrameworkThread(std::function<void()> work) {
    auto& framework = frameworkThread();
    std::lock_guard lock(framework.mutex);
    framework.work.push_back(std::move(work));
    if (!framework.running) {
        framework.running = true;
        std::thread([&framework] {
            for (;;) {
                std::function<void()> next;
                {
                    std::unique_lock lock(framework.mutex);
                    framework.ready.wait(lock, [&] { return !framework.work.empty(); });
                    next = std::move(framework.work.front());
                    framework.work.pop_front();
                }
                next();
            }
        }).detach();
    }
    framework.ready.notify_one();
}

} // namespace ostrel::platform
