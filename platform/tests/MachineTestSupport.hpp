// What the tests and benchmarks of a whole simulated machine share: the
// camera's activation as a host application asks for it, and the command
// lines of a bridge fed through a FIFO by the packet generator. It has no
// test framework in it, so the machine benchmarks use it as the tests do:
//
//     SerialQueue queue("com.ostrel.test.activation");
//     ASSERT_EQ(activateCameraExtension(queue.get()), "completed");
//
//     const FedBridgeCommands commands = fedBridgeCommands(
//         generator + " --pace --seconds 8", fifo, relay, FeedEnd::holdOpen);
//     ... mkfifo(fifo), then start commands.generator and commands.relay ...
#pragma once

#include <Ostrel/Shared.hpp>
#include <SystemExtensions/SystemExtensions.hpp>
#include <dispatch/dispatch.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::platform::machinetesting {

// Answers an activation request as a host application does: replaces an
// installed version, and waits for the user's approval (which the machine's
// auto-approval gives). The outcome: "completed", "needs a reboot",
// "failed: <description>", or "no answer" when none came within the bound.
class ActivationDelegate : public OSSystemExtensionRequestDelegate {
public:
    explicit ActivationDelegate(std::chrono::seconds bound) : bound_(bound) {}

    OSSystemExtensionReplacementAction requestActionForReplacingExtensionWithExtension(
        const std::shared_ptr<OSSystemExtensionRequest>&, const std::shared_ptr<OSSystemExtensionProperties>&,
        const std::shared_ptr<OSSystemExtensionProperties>&) override {
        return OSSystemExtensionReplacementActionReplace;
    }
    void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>&) override {}
    void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>&,
                                    OSSystemExtensionRequestResult result) override {
        finish(result == OSSystemExtensionRequestCompleted ? "completed" : "needs a reboot");
    }
    void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>&,
                                 const std::shared_ptr<NSError>& error) override {
        finish("failed: " + error->localizedDescription());
    }
    // Any thread but the request's queue.
    std::string outcome() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound_, [&] { return !outcome_.empty(); });
        return outcome_.empty() ? "no answer" : outcome_;
    }

private:
    void finish(std::string outcome) {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        changed_.notify_all();
    }
    const std::chrono::seconds bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string outcome_;
};

// Asks the machine of this process (OSTREL_PLATFORM_ROOT, with the app as
// OSTREL_PLATFORM_MAIN_BUNDLE) to activate the camera extension, its
// delegate's events on `queue`; the outcome as ActivationDelegate says.
inline std::string activateCameraExtension(dispatch_queue_t queue,
                                           std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto delegate = std::make_shared<ActivationDelegate>(bound);
    auto request = OSSystemExtensionRequest::activationRequestForExtension(cameraExtensionIdentifier, queue);
    request->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager()->submitRequest(request);
    return delegate->outcome();
}

// A serial Dispatch queue owned for a scope.
class SerialQueue {
public:
    explicit SerialQueue(const char* label) : queue_(dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL)) {}
    ~SerialQueue() { dispatch_release(queue_); }
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    dispatch_queue_t get() const { return queue_; }

private:
    dispatch_queue_t queue_;
};

// What the FIFO does once the generator has written its last packet.
enum class FeedEnd {
    closes,   // the bridge sees the end of its input and ends
    holdOpen, // the bridge plays out what it holds and goes on running until the generator's group is killed
};

// The two command lines of a fed bridge, each for a process of its own
// group: `generator` writes `generate` (a generator command line) into the
// FIFO, `relay` runs `OstrelRelay stream` (the path `relay`) reading it.
// With `announce`, the generator's shell prints "generated" once the last
// packet is written.
struct FedBridgeCommands {
    std::vector<std::string> generator;
    std::vector<std::string> relay;
};
inline FedBridgeCommands fedBridgeCommands(const std::string& generate, const std::filesystem::path& fifo,
                                           const std::string& relay, FeedEnd end, bool announce = false) {
    const std::string written = announce ? " && echo generated" : "";
    // The FIFO is opened on a descriptor of its own, so the announcement goes
    // to the shell's own output and not into the bridge.
    const std::string feed = "exec 3> " + fifo.string() + "; " + generate + " >&3" + written;
    return {{"/bin/sh", "-c", end == FeedEnd::holdOpen ? feed + "; exec sleep 100000" : feed},
            {"/bin/sh", "-c", "exec " + relay + " stream < " + fifo.string()}};
}

// The JSON objects of a file of JSON lines (a viewer's or recorder's log);
// a line that is not one is left out.
inline std::vector<nlohmann::json> jsonLines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto parsed = nlohmann::json::parse(line, nullptr, false); parsed.is_object())
            lines.push_back(std::move(parsed));
    return lines;
}

} // namespace ostrel::platform::machinetesting
