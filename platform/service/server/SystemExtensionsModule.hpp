// The machine's system extensions, as the service keeps them: requests to
// activate or deactivate an extension of an application bundle, the user's
// approval, the installed bundles, and the processes of activated
// extensions.
//
// A requesting process subscribes to the topic "systemExtensions.request.<token>"
// (a token of its choosing) and then sends "systemExtensions.activate" or
// "systemExtensions.deactivate" {identifier, token[, bundle]}; the request is
// answered at once and what follows comes as events on that topic:
// "needsUserApproval", "replacing" {existing, extension} (answered with
// "systemExtensions.replacement" {token, replace}), and last "finished"
// {code, description} (code 0: completed, otherwise the framework's error
// code). Everyone subscribed to "systemExtensions" hears "extensionLaunched",
// "extensionEnded", "extensionState" and "requestFinished".
//
// The setting OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS=1, in the service's
// environment, approves every first activation as if the user had.
//
// Threads: the service's loop thread only.
#pragma once

#include "ExtensionProcess.hpp"
#include "ExtensionStore.hpp"
#include "PlatformService.hpp"

#include <OstrelPlatformService/SystemExtensionsProtocol.hpp>

#include <map>
#include <set>

namespace ostrel::platform::service {

class SystemExtensionsModule {
public:
    explicit SystemExtensionsModule(PlatformService& service);

    void started();
    void stopping();

    // `connection` is the requester's: the replacement question goes there.
    void activate(const std::string& identifier, const std::filesystem::path& bundle,
                  const std::string& token, std::uint64_t connection);
    void deactivate(const std::string& identifier, const std::string& token);
    bool approve(const std::string& identifier);
    void reset(std::function<void(std::size_t removed)> done);
    nlohmann::json list() const;
    void connectionEnded(int pid);

private:
    struct Extension {
        InstalledExtension record;
        std::shared_ptr<ExtensionProcess> process;
        bool deactivating = false;
        std::string launchProblem;
        std::vector<std::string> waitingForApproval; // request tokens
        std::vector<std::string> waitingForRemoval;
    };
    struct Candidate {
        std::string identifier;
        std::filesystem::path bundle;
        InstalledExtension record;
    };

    void activateNow(const std::string& identifier, const std::filesystem::path& bundle,
                     const std::string& token, std::uint64_t connection);
    void answerReplacement(const std::string& token,
                           const TypedCallAnswer<protocol::systemExtensions::ReplacementAnswer>& answer);
    // The bundle's facts and team, or the error code and text that refuse it.
    bool examine(const std::string& identifier, const std::filesystem::path& bundle, Candidate& candidate,
                 long& code, std::string& description) const;
    void install(const std::string& token, const Candidate& candidate);
    void launch(Extension& extension);
    void remove(const std::string& identifier, std::function<void()> done);
    std::string stateOf(const Extension& extension) const;
    void stateChanged(const Extension& extension);
    void save();
    void needsApproval(Extension& extension, const std::string& token);
    void finish(const std::string& token, const std::string& identifier, bool activation, long code,
                const std::string& description = {});
    template <class Body>
    void tell(const std::string& token, const protocol::Event<Body>& event, const Body& body);
    std::vector<std::string> childEnvironment() const;

    PlatformService& service_;
    ExtensionStore store_;
    const bool autoApprove_;
    std::map<std::string, Extension> extensions_;
    std::map<std::string, Candidate> replacing_; // by request token
    // What finishes a removal once the ended process's connections are gone too.
    std::map<int, std::function<void()>> awaitingDisconnect_;
};

} // namespace ostrel::platform::service
