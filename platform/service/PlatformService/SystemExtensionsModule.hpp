// The machine's system extensions, as the service keeps them: requests to
// activate or deactivate an extension of an application bundle, the user's
// approval, the installed bundles, and the processes of activated
// extensions.
//
// The messages are those of protocol::systemExtensions
// (SystemExtensionsProtocol.hpp): a requesting process subscribes to its
// request's topic, sends an activation or a deactivation, and hears on the
// topic `needsUserApproval` and last `finished`; when another version is
// installed the service asks the requesting connection `askReplacement`
// first (a question that goes unanswered cancels the request). Everyone
// subscribed to "systemExtensions" hears `launched`, `ended`,
// `stateChanged` and `requestFinished`.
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
