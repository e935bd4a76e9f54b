#include "ServiceRequestRun.hpp"

#include <Foundation/NSBundle.hpp>
#include <OstrelPlatform/DescribedError.hpp>
#include <OstrelPlatform/SystemExtensionRequestAccess.hpp>
#include <OstrelPlatform/WorldChoice.hpp>
#include <OstrelPlatformService/MachineConnection.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>
#include <OstrelPlatformService/SystemExtensionsProtocol.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace ostrel::platform {
namespace {

namespace extensions = service::protocol::systemExtensions;
using service::Message;
using service::ServiceConnection;
using service::ServiceStatus;

// The application whose Contents/Library/SystemExtensions/ holds the
// extensions it may activate: the setting OSTREL_PLATFORM_MAIN_BUNDLE when
// the process runs outside its bundle (a host in Node.js), else the bundle of
// the running program.
std::filesystem::path hostBundle() {
    const char* setting = std::getenv("OSTREL_PLATFORM_MAIN_BUNDLE");
    if (setting != nullptr && *setting != '\0')
        return std::filesystem::absolute(setting);
    return NSBundle::mainBundle()->bundlePath();
}

std::string newToken() {
    static std::atomic<std::uint64_t> next{1};
    // Unique on the machine: the pid, then the process's own count.
    return std::to_string(::getpid()) + "." +
           std::to_string(next.fetch_add(1, std::memory_order_relaxed)); // only uniqueness matters
}

std::shared_ptr<NSError> extensionError(long code, const std::string& description = {}) {
    return ostrel::platform::describedError(OSSystemExtensionErrorDomain, code, description);
}

// One request's own connection to the service, alive until the request has
// finished; every event of it is handled on the connection's event thread,
// in the order the service sent them, and handed on to the request's queue
// in that order.
class ServiceRequestRun : public std::enable_shared_from_this<ServiceRequestRun> {
public:
    explicit ServiceRequestRun(std::shared_ptr<OSSystemExtensionRequest> request)
        : request_(std::move(request)), token_(newToken()) {}

    void submit() {
        ServiceStatus status;
        std::string error;
        const auto root = machineRootFolder();
        // Held here too: the request may finish (and let go of its
        // connection) before this thread is done submitting it.
        std::shared_ptr<ServiceConnection> connection =
            root ? ServiceConnection::open(service::MachineRoot{*root}, status, error) : nullptr;
        if (!root)
            error = "OSTREL_PLATFORM_ROOT is not set";
        if (!connection) {
            fail(extensionError(OSSystemExtensionErrorUnknown,
                                "the platform service is not available: " + error));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            connection_ = connection;
        }
        auto self = shared_from_this();
        connection->setEventHandler([self](Message event) { self->handle(std::move(event)); },
                                    [self] { self->closed(); });
        auto subscribed =
            connection->request(service::protocol::common::subscribe,
                                service::protocol::common::Subscription{{extensions::requestTopic(token_)}});
        extensions::ExtensionRequest body{request_->identifier(), token_, {}};
        const bool activation = ostrel::platform::SystemExtensionRequestAccess::isActivation(*request_);
        if (activation)
            body.bundle = (hostBundle() / "Contents" / "Library" / "SystemExtensions" /
                           (request_->identifier() + ".systemextension"))
                              .string();
        auto submitted =
            !subscribed.ok() ? std::move(subscribed)
            : activation     ? connection->request(extensions::activate, extensions::ActivationRequest{body})
                         : connection->request(extensions::deactivate, extensions::DeactivationRequest{body});
        if (!submitted.ok())
            end(extensionError(OSSystemExtensionErrorUnknown, submitted.error));
    }

private:
    // The connection's event thread.
    void handle(Message event) {
        if (finished_)
            return;
        const auto& body = event.body;
        if (event.name == extensions::needsUserApproval.name) {
            deliver([](auto& delegate, const auto& request) { delegate.requestNeedsUserApproval(request); });
        } else if (event.name == extensions::askReplacement.name && body.is_object()) {
            askReplacement(std::move(event));
        } else if (event.name == extensions::finished.name && body.is_object()) {
            const auto outcome = extensions::RequestOutcome::decode(body);
            const long code = outcome.code;
            if (code == 0) {
                finished_ = true;
                deliver([](auto& delegate, const auto& request) {
                    delegate.requestDidFinishWithResult(request, OSSystemExtensionRequestCompleted);
                });
                release();
            } else {
                end(extensionError(code, outcome.description));
            }
        }
    }

    void closed() {
        if (!finished_)
            end(extensionError(OSSystemExtensionErrorUnknown, "the platform service went away"));
    }

    // The service's question, answered on the request's queue with what its
    // delegate says.
    void askReplacement(Message question) {
        const auto versions = extensions::ReplacementQuestion::decode(question.body);
        auto properties = [this](const extensions::Version& version) {
            return std::make_shared<OSSystemExtensionProperties>(
                request_->identifier(), version.bundleVersion, version.bundleShortVersion);
        };
        dispatch_async(
            ostrel::platform::SystemExtensionRequestAccess::queue(*request_),
            [self = shared_from_this(), old = properties(versions.existing),
             replacement = properties(versions.extension), call = question.body.value("call", 0ull)] {
                OSSystemExtensionReplacementAction answer = OSSystemExtensionReplacementActionCancel;
                if (auto delegate = self->request_->delegate())
                    answer = delegate->requestActionForReplacingExtensionWithExtension(self->request_, old,
                                                                                       replacement);
                service::protocol::common::CallAnswer reply;
                reply.call = call;
                reply.body =
                    extensions::ReplacementAnswer{answer == OSSystemExtensionReplacementActionReplace}
                        .encode();
                if (auto connection = self->connection())
                    connection->request(service::protocol::common::answerCall, reply);
            });
    }

    using DelegateCall = std::function<void(OSSystemExtensionRequestDelegate&,
                                            const std::shared_ptr<OSSystemExtensionRequest>&)>;
    void deliver(DelegateCall call) {
        dispatch_async(ostrel::platform::SystemExtensionRequestAccess::queue(*request_),
                       [request = request_, call = std::move(call)] {
                           if (auto delegate = request->delegate())
                               call(*delegate, request);
                       });
    }

    void fail(std::shared_ptr<NSError> error) {
        deliver([error](auto& delegate, const auto& request) {
            delegate.requestDidFailWithError(request, error);
        });
    }

    void end(std::shared_ptr<NSError> error) {
        if (finished_.exchange(true))
            return;
        fail(std::move(error));
        release();
    }

    // The connection cannot be closed from its own event thread: the last
    // reference goes on the request's queue, after the delegate's calls.
    void release() {
        dispatch_async(
            ostrel::platform::SystemExtensionRequestAccess::queue(*request_), [self = shared_from_this()] {
                std::shared_ptr<ServiceConnection> connection;
                {
                    std::lock_guard lock(self->mutex_);
                    connection = std::move(self->connection_);
                }
                std::thread([connection = std::move(connection)]() mutable { connection.reset(); }).detach();
            });
    }

    std::shared_ptr<ServiceConnection> connection() {
        std::lock_guard lock(mutex_);
        return connection_;
    }

    std::shared_ptr<OSSystemExtensionRequest> request_;
    const std::string token_;
    std::mutex mutex_;
    std::shared_ptr<ServiceConnection> connection_; // guarded by mutex_
    std::atomic<bool> finished_{false};
};

} // namespace

void submitToService(const std::shared_ptr<OSSystemExtensionRequest>& request) {
    auto run = std::make_shared<ServiceRequestRun>(request);
    // Opening and subscribing wait on the service: not on the caller's thread.
    std::thread([run] { run->submit(); }).detach();
}

} // namespace ostrel::platform
