/*
 * Installs, approves, runs, replaces and removes the system extensions of one machine, and reports
 * every outcome as events. A request is acknowledged at once and its result follows on the topic
 * of its token, because a replacement question, the user's approval or the end of a process may
 * lie in between. The map of extensions is the working state; the store's record is rebuilt from
 * it on each save. Steps that wait keep an identifier or token and look the entry up again when
 * they resume, since it may be gone by then. Removal marks an extension first and erases it only
 * after its process and connections have ended.
 */
#include "SystemExtensionsModule.hpp"

#include <OstrelPlatformService/SystemExtensionsProtocol.hpp>

#include <Foundation/NSBundle.hpp>

#include <OstrelCodeSignature/CodeVerifier.hpp>
#include <SystemExtensions/SystemExtensions.hpp>
#include <asio/post.hpp>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ostrel::platform::service {

namespace fs = std::filesystem;
using nlohmann::json;
using service::protocol::eventMessage;

namespace {

namespace extensions = service::protocol::systemExtensions;

constexpr char subsystem[] = "systemextensions";
const std::string topic(extensions::topic);

// Gives an empty string both when the key is absent and when its value is not a string, so callers
// have one case to check.
std::string infoText(const NSBundle& bundle, const std::string& key) {
    const std::any value = bundle.objectForInfoDictionaryKey(key);
    const auto* text = std::any_cast<std::string>(&value);
    return text ? *text : std::string();
}

std::string describeVersion(const InstalledExtension& extension) {
    return extension.bundleShortVersion + " (" + extension.bundleVersion + ")";
}

// Only the exact value "1" turns this on; "true" or "yes" count as off.
bool autoApproveSetting() {
    const char* value = std::getenv("OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

} // namespace

SystemExtensionsModule::SystemExtensionsModule(PlatformService& service)
    : service_(service), store_(service.root()), autoApprove_(autoApproveSetting()) {}

// Brings back the recorded extensions. A record that fails to load is logged and does not keep the
// service from starting. Unapproved extensions are listed again but not launched; they wait for
// approve().
void SystemExtensionsModule::started() {
    try {
        store_.load();
    } catch (const std::exception& failed) {
        service_.log().write(subsystem, failed.what());
    }
    for (const auto& [identifier, record] : store_.extensions()) {
        Extension& extension = extensions_[identifier];
        extension.record = record;
        if (record.approved)
            launch(extension);
    }
    if (autoApprove_)
        service_.log().write(subsystem, "first activations are approved automatically on this machine");
}

// Stops the processes before the entries that own them go. Clearing replacing_ also means that an
// answer to a replacement question arriving later finds no candidate and does nothing.
void SystemExtensionsModule::stopping() {
    for (auto& [identifier, extension] : extensions_)
        if (extension.process)
            extension.process->stopNow();
    extensions_.clear();
    replacing_.clear();
    awaitingDisconnect_.clear();
}

// Checks a bundle before anything is installed and fills `candidate` from it. On false, `code` and
// `description` hold the result for the requester and `candidate` may be half filled, so it must
// not be used. Nothing in the module changes here.
bool SystemExtensionsModule::examine(const std::string& identifier, const fs::path& bundlePath,
                                     Candidate& candidate, long& code, std::string& description) const {
    auto bundle = NSBundle::bundleWithPath(bundlePath.string());
    if (!bundle || bundle->bundleIdentifier() != identifier) {
        code = OSSystemExtensionErrorExtensionNotFound;
        description = "no extension " + identifier + " at " + bundlePath.string();
        return false;
    }
    candidate.identifier = identifier;
    candidate.bundle = bundlePath;
    candidate.record.identifier = identifier;
    candidate.record.bundleVersion = infoText(*bundle, "CFBundleVersion");
    candidate.record.bundleShortVersion = infoText(*bundle, "CFBundleShortVersionString");
    candidate.record.executable = infoText(*bundle, "CFBundleExecutable");
    // The name is appended to Contents/MacOS, so a slash could lead out of the bundle:
    // "../../other" would name a file elsewhere.
    if (candidate.record.executable.empty() || candidate.record.executable.find('/') != std::string::npos) {
        code = OSSystemExtensionErrorValidationFailed;
        description = "the extension " + identifier + " names no executable of its own";
        return false;
    }
    const fs::path executable = bundlePath / "Contents" / "MacOS" / candidate.record.executable;
    const signing::CodeVerification verification =
        signing::verifyCodeFile(executable, {service_.root().trust(), bundlePath});
    // The first check that fails gives the reason: the signature itself, then the authority behind
    // it, then the identifier it was made for. The last one keeps a properly signed bundle from
    // being installed under another extension's identifier.
    std::string problem;
    if (!verification.valid())
        problem = signing::describeCodeSigningStatus(verification.status);
    else if (!verification.anchored)
        problem = "signed by an authority this machine does not trust";
    else if (verification.directory.identifier != identifier)
        problem = "signed as " + verification.directory.identifier;
    if (!problem.empty()) {
        code = OSSystemExtensionErrorCodeSignatureInvalid;
        description = "the code signature of " + identifier + " is invalid: " + problem;
        return false;
    }
    // The team comes from the signature, not from the bundle's Info.plist, which merely claims
    // things.
    candidate.record.team = verification.teamIdentifier;
    return true;
}

// The request was answered before this runs, so an exception can no longer fail the call. It is
// turned into a finished event instead.
void SystemExtensionsModule::activate(const std::string& identifier, const fs::path& bundle,
                                      const std::string& token, std::uint64_t connection) {
    try {
        activateNow(identifier, bundle, token, connection);
    } catch (const std::exception& failed) {
        // The requester hears of it rather than waiting for ever.
        finish(token, identifier, true, OSSystemExtensionErrorUnknown, failed.what());
    }
}

void SystemExtensionsModule::activateNow(const std::string& identifier, const fs::path& bundle,
                                         const std::string& token, std::uint64_t connection) {
    service_.log().write(subsystem, "request to activate " + identifier + " from " + bundle.string());
    Candidate candidate;
    long code = 0;
    std::string description;
    if (!examine(identifier, bundle, candidate, code, description)) {
        finish(token, identifier, true, code, description);
        return;
    }
    auto found = extensions_.find(identifier);
    // An extension on its way out cannot be activated again until its removal is complete;
    // otherwise the removal would later delete what the new request installed.
    if (found != extensions_.end() && found->second.deactivating) {
        finish(token, identifier, true, OSSystemExtensionErrorRequestSuperseded,
               identifier + " is being deactivated");
        return;
    }
    if (found == extensions_.end()) {
        install(token, candidate);
        return;
    }
    Extension& existing = found->second;
    // Both version texts must match to count as the same version: 1.2 (45) against 1.2 (46) goes
    // on to the replacement question. For the same version no files are copied; the request either
    // joins those waiting for approval or completes at once.
    if (existing.record.bundleVersion == candidate.record.bundleVersion &&
        existing.record.bundleShortVersion == candidate.record.bundleShortVersion) {
        if (!existing.record.approved)
            needsApproval(existing, token);
        else
            finish(token, identifier, true, 0);
        return;
    }
    // Stored before the question is sent, so the answer finds it. The callback keeps only the
    // token: erasing the entry is how remove() and reset() cancel a request whose question is
    // still open.
    replacing_[token] = candidate;
    const extensions::ReplacementQuestion question{
        {existing.record.bundleVersion, existing.record.bundleShortVersion},
        {candidate.record.bundleVersion, candidate.record.bundleShortVersion}};
    service_.call(connection, extensions::askReplacement, question, {},
                  [this, token](TypedCallAnswer<extensions::ReplacementAnswer> answer) {
                      answerReplacement(token, answer);
                  });
}

void SystemExtensionsModule::answerReplacement(const std::string& token,
                                               const TypedCallAnswer<extensions::ReplacementAnswer>& answer) {
    // A request cancelled meanwhile (its extension deactivated, the machine
    // reset) has had its end already.
    auto found = replacing_.find(token);
    if (found == replacing_.end())
        return;
    // Taken out of the map before any outcome is reported, so a later removal or reset cannot
    // finish the same token a second time.
    Candidate candidate = std::move(found->second);
    replacing_.erase(found);
    if (answer.failed()) {
        finish(token, candidate.identifier, true, OSSystemExtensionErrorRequestCanceled,
               "the replacement question went unanswered: " + answer.error);
        return;
    }
    if (!answer.body.replace) {
        finish(token, candidate.identifier, true, OSSystemExtensionErrorRequestCanceled,
               "the replacement was declined");
        return;
    }
    // Looked up afresh, because the extension may have changed while the question was open.
    // Without a process there is nothing to wait for and the files can be replaced immediately.
    auto existing = extensions_.find(candidate.identifier);
    if (existing == extensions_.end() || !existing->second.process) {
        install(token, candidate);
        return;
    }
    // The running version ends before its files are replaced.
    existing->second.process->stop([this, token, candidate] { install(token, candidate); });
}

// Puts the candidate's files in the store, then its record in the map, and either launches it or
// leaves it waiting for approval. When copying fails, the request ends there and the map and saved
// record keep their earlier contents.
void SystemExtensionsModule::install(const std::string& token, const Candidate& candidate) {
    try {
        store_.installBundle(candidate.identifier, candidate.bundle);
    } catch (const std::exception& failed) {
        finish(token, candidate.identifier, true, OSSystemExtensionErrorUnknown,
               std::string("cannot install ") + candidate.identifier + ": " + failed.what());
        return;
    }
    // Creates the entry on a first installation and finds the present one on a replacement.
    Extension& extension = extensions_[candidate.identifier];
    // Read before the record is overwritten, because the candidate carries no approval of its own.
    // An extension approved at version 1 thus stays approved at version 2, while a new one needs
    // the user unless approval is automatic.
    const bool approved = extension.record.approved || autoApprove_;
    extension.record = candidate.record;
    extension.record.approved = approved;
    extension.process.reset();
    // Saved before the launch, so the record already names the version whose files are in the
    // store even if launching is refused.
    save();
    service_.log().write(subsystem, "installed " + candidate.identifier + " " +
                                        describeVersion(extension.record) + " of team " +
                                        extension.record.team);
    if (!approved) {
        needsApproval(extension, token);
        return;
    }
    launch(extension);
    finish(token, candidate.identifier, true, 0);
}

// The request stays open: its token is queued until approve() completes it or remove() cancels it.
// Several requests can wait on one extension, and each is told separately that the user is needed.
void SystemExtensionsModule::needsApproval(Extension& extension, const std::string& token) {
    extension.waitingForApproval.push_back(token);
    service_.log().write(subsystem, extension.record.identifier + " is waiting for the user's approval");
    stateChanged(extension);
    tell(token, extensions::needsUserApproval, {});
}

// Returns false, changing nothing, for an extension that is unknown, already approved or being
// removed. The approve method turns that into a failed request.
bool SystemExtensionsModule::approve(const std::string& identifier) {
    auto found = extensions_.find(identifier);
    if (found == extensions_.end() || found->second.record.approved || found->second.deactivating)
        return false;
    Extension& extension = found->second;
    extension.record.approved = true;
    save();
    service_.log().write(subsystem, "the user approved " + identifier);
    launch(extension);
    // The list is emptied as it is taken, so each waiting request finishes once. They complete
    // whether or not the launch was refused; a refusal shows in the extension's state.
    for (const auto& token : std::exchange(extension.waitingForApproval, {}))
        finish(token, identifier, true, 0);
    return true;
}

// Verifies the installed copy and starts a process for it. On a failed check no process is
// created: the problem is kept in the entry, where stateOf() reads it, and announced.
void SystemExtensionsModule::launch(Extension& extension) {
    const std::string identifier = extension.record.identifier;
    const fs::path bundle = store_.bundle(identifier);
    const fs::path executable = store_.executable(extension.record);
    // What is installed is checked again before it runs: the root's files
    // are the user's, and a bundle edited there must not start.
    const auto verification = signing::verifyCodeFile(executable, {service_.root().trust(), bundle});
    if (!verification.valid() || !verification.anchored || verification.directory.identifier != identifier) {
        extension.launchProblem = "code signature invalid";
        service_.log().write(subsystem, "not launching " + identifier + ": its code signature is invalid (" +
                                            signing::describeCodeSigningStatus(verification.status) + ")");
        stateChanged(extension);
        return;
    }
    // Removes the problem of an earlier attempt, which stateOf() would otherwise go on reporting
    // for a running extension.
    extension.launchProblem.clear();
    // The handlers hold the identifier by value, not a reference to the entry, because the entry
    // can be erased while the process object still reports.
    ExtensionProcessEvents events;
    events.launched = [this, identifier](int pid, unsigned launch, std::chrono::milliseconds delay) {
        service_.log().write(subsystem, "launched " + identifier + " (pid " + std::to_string(pid) + ")");
        service_.publish(topic, eventMessage(extensions::launched, {identifier, pid, launch, delay.count()}));
    };
    events.ended = [this, identifier](int pid, int status, bool expected) {
        service_.log().write(subsystem, identifier + " (pid " + std::to_string(pid) + ") ended" +
                                            (status < 0 ? " by signal " + std::to_string(-status)
                                                        : " with status " + std::to_string(status)) +
                                            (expected ? "" : "; it will be launched again"));
        service_.publish(topic, eventMessage(extensions::ended, {identifier, pid, status, expected}));
    };
    // The entry is looked up each time; if it has been removed in the meantime, there is no state
    // left to announce.
    events.crashedChanged = [this, identifier] {
        if (auto found = extensions_.find(identifier); found != extensions_.end())
            stateChanged(found->second);
    };
    extension.process =
        std::make_shared<ExtensionProcess>(service_.loop(), executable, childEnvironment(),
                                           service_.root().logs() / (identifier + ".log"), std::move(events));
    // Started only after the entry owns the process, so that a state read from the entry, by
    // stateChanged() or list(), sees it.
    extension.process->start();
    stateChanged(extension);
}

// Queues the token before looking at the flag, so a second request made during a removal shares
// it: both finish when that one removal does.
void SystemExtensionsModule::deactivate(const std::string& identifier, const std::string& token) {
    service_.log().write(subsystem, "request to deactivate " + identifier);
    auto found = extensions_.find(identifier);
    if (found == extensions_.end()) {
        finish(token, identifier, false, OSSystemExtensionErrorExtensionNotFound,
               identifier + " is not installed");
        return;
    }
    found->second.waitingForRemoval.push_back(token);
    if (found->second.deactivating)
        return;
    remove(identifier, [] {});
}

// Ends the extension's process, then forgets it. What the extension
// published to the service (its devices) goes when its connection closes,
// which the service may learn only after it has reaped the process: the
// removal finishes once both have happened.
void SystemExtensionsModule::remove(const std::string& identifier, std::function<void()> done) {
    // at() throws for an unknown identifier; both callers pass one that they have just found in
    // the map.
    Extension& extension = extensions_.at(identifier);
    // Set before anything else. From here on save() leaves the extension out, approve() and
    // activation refuse it, and its state reads as terminating.
    extension.deactivating = true;
    for (const auto& token : std::exchange(extension.waitingForApproval, {}))
        finish(token, identifier, true, OSSystemExtensionErrorRequestCanceled,
               identifier + " was deactivated");
    // Replacement questions still open for this extension are cancelled too. Erasing the entry
    // makes the eventual answer a no-op, and erase() returns the next position, so the loop must
    // not advance as well.
    for (auto candidate = replacing_.begin(); candidate != replacing_.end();) {
        if (candidate->second.identifier == identifier) {
            finish(candidate->first, identifier, true, OSSystemExtensionErrorRequestCanceled,
                   identifier + " was deactivated");
            candidate = replacing_.erase(candidate);
        } else {
            ++candidate;
        }
    }
    stateChanged(extension);
    // The last stage, run once the process and its connections are gone. It searches by identifier
    // because time has passed; if the entry no longer exists, it only reports back through `done`.
    auto removed = [this, identifier, done = std::move(done)] {
        auto found = extensions_.find(identifier);
        if (found == extensions_.end())
            return done();
        // Moved out first, since the erase below destroys the entry that holds them.
        const std::vector<std::string> tokens = std::move(found->second.waitingForRemoval);
        extensions_.erase(found);
        std::error_code ignored;
        store_.removeBundle(identifier);
        // Saved after the erase, so the record no longer lists the extension.
        save();
        service_.log().write(subsystem, "uninstalled " + identifier);
        service_.publish(topic, eventMessage(extensions::stateChanged, {identifier, "uninstalled"}));
        for (const auto& token : tokens)
            finish(token, identifier, false, 0);
        done();
    };
    // Read before stopping, while the process object still knows it; the number is needed
    // afterwards to recognise the connection. 0 means that no process is running.
    const int pid = extension.process ? extension.process->pid() : 0;
    // If the process, say pid 512, has exited but a connection from 512 is still open, the last
    // stage is parked under 512 and connectionEnded(512) runs it. If the connection closed first,
    // it runs right here.
    std::function<void()> exited = [this, pid, removed = std::move(removed)] {
        if (pid != 0 && service_.connectedFrom(pid))
            awaitingDisconnect_[pid] = removed;
        else
            removed();
    };
    if (extension.process)
        extension.process->stop(std::move(exited));
    else
        asio::post(service_.loop(), std::move(exited));
}

// A process may have several connections, so the parked removal waits until none from this pid is
// left. For other pids this does nothing.
void SystemExtensionsModule::connectionEnded(int pid) {
    auto found = awaitingDisconnect_.find(pid);
    if (found == awaitingDisconnect_.end() || service_.connectedFrom(pid))
        return;
    // Taken out of the map before it runs, so it cannot run twice.
    auto removed = std::move(found->second);
    awaitingDisconnect_.erase(found);
    removed();
}

// Removes every extension that is not already being removed and calls `done` with how many that
// was, after the last has gone. Removals already under way are neither counted nor waited for.
void SystemExtensionsModule::reset(std::function<void(std::size_t)> done) {
    std::vector<std::string> identifiers;
    for (const auto& [identifier, extension] : extensions_)
        if (!extension.deactivating)
            identifiers.push_back(identifier);
    // Open replacement requests are ended here with the reset as their reason, before remove()
    // could report them as deactivated.
    for (const auto& [token, candidate] : std::exchange(replacing_, {}))
        finish(token, candidate.identifier, true, OSSystemExtensionErrorRequestCanceled,
               "the machine was reset");
    // With nothing to remove, no callback would ever count down, so the answer has to be given
    // here.
    if (identifiers.empty()) {
        done(0);
        return;
    }
    // Shared by the callbacks of all removals, which end in whatever order their processes do.
    // With three extensions it goes 3, 2, 1, 0, and the callback that reaches 0 reports 3; `count`
    // keeps the total.
    auto remaining = std::make_shared<std::size_t>(identifiers.size());
    const std::size_t count = identifiers.size();
    for (const auto& identifier : identifiers)
        remove(identifier, [remaining, count, done] {
            if (--*remaining == 0)
                done(count);
        });
}

// An extension without a running process is listed with pid 0 and as not active, even when it is
// enabled.
json SystemExtensionsModule::list() const {
    json extensions = json::array();
    for (const auto& [identifier, extension] : extensions_) {
        const int pid = extension.process ? extension.process->pid() : 0;
        extensions.push_back({{"identifier", identifier},
                              {"version", extension.record.bundleShortVersion},
                              {"bundleVersion", extension.record.bundleVersion},
                              {"team", extension.record.team},
                              {"state", stateOf(extension)},
                              {"enabled", extension.record.approved},
                              {"active", pid != 0},
                              {"pid", pid},
                              {"launches", extension.process ? extension.process->launches() : 0u}});
    }
    return extensions;
}

// The first condition that holds wins, so the order matters: an unapproved extension under removal
// reads as terminating, not as waiting, and a launch problem hides an earlier crash. The last text
// is what remains; it does not prove that a process is running at this moment.
std::string SystemExtensionsModule::stateOf(const Extension& extension) const {
    if (extension.deactivating)
        return "terminating for uninstall";
    if (!extension.record.approved)
        return "waiting for user";
    if (!extension.launchProblem.empty())
        return extension.launchProblem;
    if (extension.process && extension.process->crashed())
        return "crashed";
    return "activated enabled";
}

// Logs and publishes the present state without comparing it to the last one, so subscribers may
// hear the same state twice.
void SystemExtensionsModule::stateChanged(const Extension& extension) {
    const std::string state = stateOf(extension);
    service_.log().write(subsystem, extension.record.identifier + " is " + state);
    service_.publish(topic, eventMessage(extensions::stateChanged, {extension.record.identifier, state}));
}

// Rebuilds the whole record from the map. Extensions under removal are skipped, so a save made on
// behalf of another extension already drops them. A failed write is logged and not thrown: the
// service carries on with its state in memory.
void SystemExtensionsModule::save() {
    auto& record = store_.extensions();
    record.clear();
    for (const auto& [identifier, extension] : extensions_)
        if (!extension.deactivating)
            record[identifier] = extension.record;
    try {
        store_.save();
    } catch (const std::exception& failed) {
        service_.log().write(subsystem,
                             std::string("cannot save the record of extensions: ") + failed.what());
    }
}

// Ends a request. The result goes out twice: on the token's own topic for the requester, and on
// the general topic for everyone following the machine. Code 0 means success. A caller must have
// taken the token out of its waiting list, or the request could end again.
void SystemExtensionsModule::finish(const std::string& token, const std::string& identifier, bool activation,
                                    long code, const std::string& description) {
    const std::string operation = activation ? "activate" : "deactivate";
    service_.log().write(
        subsystem,
        "request to " + operation + " " + identifier + " finished: " +
            (code == 0 ? std::string("completed") : "failed (" + std::to_string(code) + "): " + description));
    tell(token, extensions::finished, {code, description});
    service_.publish(topic,
                     eventMessage(extensions::requestFinished, {identifier, operation, code, description}));
}

template <class Body>
void SystemExtensionsModule::tell(const std::string& token, const service::protocol::Event<Body>& event,
                                  const Body& body) {
    // An empty token names no topic to answer on, so the event is dropped; the log and the general
    // topic still carry the outcome.
    if (!token.empty())
        service_.publish(extensions::requestTopic(token), eventMessage(event, body));
}

// Copies the service's own environment except for three settings, then adds the root of this
// machine. The prefixes include the equals sign, so a longer name such as OSTREL_PLATFORM_ROOT_X
// would be passed on.
std::vector<std::string> SystemExtensionsModule::childEnvironment() const {
    std::vector<std::string> environment;
    for (char** setting = environ; *setting != nullptr; ++setting) {
        const std::string_view text(*setting);
        // The extension belongs to this machine and is its own main bundle.
        if (text.starts_with("OSTREL_PLATFORM_ROOT=") || text.starts_with("OSTREL_PLATFORM_MAIN_BUNDLE=") ||
            text.starts_with("OSTREL_PLATFORM_AUTO_APPROVE_EXTENSIONS="))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("OSTREL_PLATFORM_ROOT=" + service_.root().folder.string());
    return environment;
}

// Whichever method a request names, its fields are checked by its decoder:
// a request that is not what it should be fails, and only that request.
void registerSystemExtensionMethods(PlatformService& service) {
    // The handlers share ownership of the module, so it lives as long as the service keeps any of
    // them.
    auto module = std::make_shared<SystemExtensionsModule>(service);
    service.onStarted([module] { module->started(); });
    service.onStopping([module] { module->stopping(); });
    service.onConnectionEnded([module](const Peer& peer) { module->connectionEnded(peer.pid); });
    service.registerMethod(extensions::activate, [module](const Peer& peer,
                                                          extensions::ActivationRequest request, Message&,
                                                          const Responder& responder) {
        // Answered before the work starts: the reply says only that the request was taken, and the
        // outcome follows on the token's topic.
        responder.reply();
        module->activate(request.identifier, request.bundle, request.token, peer.connection);
    });
    service.registerMethod(
        extensions::deactivate,
        [module](const Peer&, extensions::DeactivationRequest request, Message&, const Responder& responder) {
            responder.reply();
            module->deactivate(request.identifier, request.token);
        });
    service.registerMethod(extensions::list, [module](const Peer&, service::protocol::Empty, Message&,
                                                      const Responder& responder) {
        responder.reply(extensions::ExtensionList{module->list()}.encode());
    });
    service.registerMethod(extensions::approve, [module](const Peer&,
                                                         extensions::ExtensionIdentifier extension, Message&,
                                                         const Responder& responder) {
        // Thrown before any reply, so the caller gets a failure rather than an empty success.
        if (!module->approve(extension.identifier))
            throw std::invalid_argument("no extension waiting for approval: " + extension.identifier);
        responder.reply();
    });
    service.registerMethod(extensions::reset, [module](const Peer&, service::protocol::Empty, Message&,
                                                       const Responder& responder) {
        // Unlike activation, this answers only once the removals are done, so the callback keeps
        // its own copy of the responder until then.
        module->reset(
            [responder](std::size_t removed) { responder.reply(extensions::ResetDone{removed}.encode()); });
    });
}

} // namespace ostrel::platform::service
