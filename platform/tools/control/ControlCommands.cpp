/*
 * Carries out the control tool's subcommands, turning each into an exit status: 0 when it did its
 * work, 1 when it could not. Commands about the live service go through one connection opened by
 * connect, and all but the streaming one use ask for a single request and reply. Printing the log
 * and explaining a black camera read the machine's log file directly, so they need no running
 * service. Results go to the output's out stream and failures to err, which keeps piped output and
 * JSON free of error text.
 */
#include "ControlCommands.hpp"

#include "CameraDiagnosis.hpp"

#include <OstrelPlatformService/ServiceConnection.hpp>
#include <OstrelPlatformService/ServiceProtocol.hpp>
#include <OstrelPlatformService/SystemExtensionsProtocol.hpp>
#include <ProgramOptions.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace ostrel::platform::control {

using service::MachineRoot;
using service::ServiceConnection;
using service::ServiceReply;
using service::ServiceStatus;
namespace common = service::protocol::common;
namespace extensionMethods = service::protocol::systemExtensions;

namespace {

// Opens the connection, or prints the reason and returns null, so a caller that gets null only has
// to return 1. The streaming command calls it directly because its connection must outlive the
// first reply.
std::unique_ptr<ServiceConnection> connect(const MachineRoot& root, const Output& output) {
    ServiceStatus status;
    std::string error;
    auto connection = ServiceConnection::open(root, status, error);
    if (!connection) {
        // A service that is not running gets the shared message built from the machine's folder.
        // Other failures print the text that open left in error.
        if (status == ServiceStatus::notRunning)
            std::fprintf(output.err, "OstrelPlatformControl: %s\n",
                         program::noServiceMessage(root.folder).c_str());
        else
            std::fprintf(output.err, "OstrelPlatformControl: %s\n", error.c_str());
    }
    // Null here means the reason is already printed; printing again in a caller would show the
    // failure twice.
    return connection;
}

// The reply, or nothing after printing why there is none.
template <class Request, class Reply>
std::optional<ServiceReply> ask(const MachineRoot& root,
                                const service::protocol::Method<Request, Reply>& method, const Request& body,
                                const Output& output) {
    // The connection lives only for this call and closes on return. The reply is handed back by
    // value, with its body still undecoded, so callers decode it or read its fields themselves.
    // Request is deduced from the method alone, which lets callers pass a braced body such as {}
    // or {identifier}.
    auto connection = connect(root, output);
    if (!connection)
        return std::nullopt;
    ServiceReply reply = connection->request(method, body);
    // Having a connection does not mean success: the request itself can still fail, and then the
    // reply's error is printed with the machine's folder.
    if (!reply.ok()) {
        std::fprintf(output.err, "OstrelPlatformControl: %s (machine at %s)\n", reply.error.c_str(),
                     root.folder.c_str());
        return std::nullopt;
    }
    return reply;
}

} // namespace

int showStatus(const MachineRoot& root, const Output& output) {
    auto reply = ask(root, common::ping, {}, output);
    if (!reply)
        return 1;
    // A field absent from the reply prints as 0 instead of failing the command.
    std::fprintf(
        output.out, "OstrelPlatformService is running for the machine at %s (pid %d, %zu connections)\n",
        root.folder.c_str(), reply->body.value("pid", 0), reply->body.value("connections", std::size_t(0)));
    return 0;
}

int showLog(const MachineRoot& root, const Output& output) {
    // Opening fails when the log is absent or unreadable, and both end in the same message. An
    // empty log opens normally, prints nothing and returns 0.
    std::ifstream log(root.systemLog());
    if (!log) {
        std::fprintf(output.err, "OstrelPlatformControl: the machine at %s has no system log\n",
                     root.folder.c_str());
        return 1;
    }
    std::string line;
    while (std::getline(log, line))
        std::fprintf(output.out, "%s\n", line.c_str());
    return 0;
}

// Blocks until the connection closes. Log lines are printed from the event handler while this
// thread waits on the condition variable for the close handler to set closed.
int streamLog(const MachineRoot& root, const Output& output) {
    auto connection = connect(root, output);
    if (!connection)
        return 1;
    std::mutex mutex;
    std::condition_variable ended;
    bool closed = false;
    // Handlers are set before the subscription is requested, so a line arriving right after the
    // service accepts it already has somewhere to go.
    connection->setEventHandler(
        [&](service::Message event) {
            // Events with another name, or whose body is not an object, print nothing and are not
            // decoded.
            if (event.name == common::logLine.name && event.body.is_object())
                std::fprintf(output.out, "%s\n", common::LogLine::decode(event.body).line.c_str());
            // Without this flush, output to a pipe or file would sit in the buffer and lines would
            // show up late.
            std::fflush(output.out);
        },
        [&] {
            // The flag changes under the mutex, so the close cannot slip in between the waiting
            // thread's check of closed and its going to sleep, which would lose the notification.
            std::lock_guard lock(mutex);
            closed = true;
            ended.notify_all();
        });
    ServiceReply reply =
        connection->request(common::subscribe, common::Subscription{{std::string(common::logTopic)}});
    if (!reply.ok()) {
        std::fprintf(output.err, "OstrelPlatformControl: %s (machine at %s)\n", reply.error.c_str(),
                     root.folder.c_str());
        return 1;
    }
    // Tells a person (and a script) that lines from now on will show.
    std::fprintf(output.out, "Streaming the system log of the machine at %s\n", root.folder.c_str());
    // A script waiting for this sentence through a pipe sees it at once instead of when the buffer
    // fills.
    std::fflush(output.out);
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and a connection that closed before this point: with
    // closed already true, the wait returns immediately.
    ended.wait(lock, [&] { return closed; });
    std::fprintf(output.err, "OstrelPlatformControl: the platform service of the machine at %s ended\n",
                 root.folder.c_str());
    // The service ending is the ordinary way out of a stream, so it counts as success although the
    // notice goes to err.
    return 0;
}

int listExtensions(const MachineRoot& root, bool asJson, const Output& output) {
    auto reply = ask(root, extensionMethods::list, {}, output);
    if (!reply)
        return 1;
    const auto extensions = extensionMethods::ExtensionList::decode(reply->body).extensions;
    // JSON output comes before the count and header, so a script reads exactly one line.
    if (asJson) {
        std::fprintf(output.out, "%s\n", extensions.dump().c_str());
        return 0;
    }
    // The count is printed for an empty list too, so "0 extension(s)" is then the whole output,
    // without a header.
    std::fprintf(output.out, "%zu extension(s)\n", extensions.size());
    if (extensions.empty())
        return 0;
    std::fprintf(output.out, "enabled\tactive\tteamID\tbundleID (version/bundleVersion)\t[state]\n");
    for (const auto& extension : extensions) {
        // Missing fields become empty columns, and the tabs stay. An extension that is enabled but
        // not active starts with "*", a tab, an empty column and another tab, so the positions
        // still match the header.
        std::fprintf(
            output.out, "%s\t%s\t%s\t%s (%s/%s)\t[%s]\n", extension.value("enabled", false) ? "*" : "",
            extension.value("active", false) ? "*" : "", extension.value("team", std::string()).c_str(),
            extension.value("identifier", std::string()).c_str(),
            extension.value("version", std::string()).c_str(),
            extension.value("bundleVersion", std::string()).c_str(),
            extension.value("state", std::string()).c_str());
    }
    return 0;
}

int approveExtension(const MachineRoot& root, const std::string& identifier, const Output& output) {
    auto reply = ask(root, extensionMethods::approve, {identifier}, output);
    if (!reply)
        return 1;
    std::fprintf(output.out, "approved %s\n", identifier.c_str());
    return 0;
}

int resetExtensions(const MachineRoot& root, const Output& output) {
    auto reply = ask(root, extensionMethods::reset, {}, output);
    if (!reply)
        return 1;
    // The number comes from the service's reply, not from a count made here.
    std::fprintf(output.out, "removed %d extension(s)\n",
                 static_cast<int>(extensionMethods::ResetDone::decode(reply->body).removed));
    return 0;
}

int explainBlackCamera(const MachineRoot& root, const std::string& device, bool asJson,
                       const Output& output) {
    // Works on the log as it stands, so a camera can be explained after the service has ended.
    std::ifstream log(root.systemLog());
    if (!log) {
        std::fprintf(output.err, "OstrelPlatformControl: the machine at %s has no system log\n",
                     root.folder.c_str());
        return 1;
    }
    const BlackCameraDiagnosis diagnosis = diagnoseBlackCamera(log, device);
    // Both forms return 0 whether or not a reason was found; a script has to look at "reasons",
    // which is an empty array when there is none.
    if (asJson) {
        nlohmann::json reasons = nlohmann::json::array();
        for (const auto& finding : diagnosis.findings)
            reasons.push_back(
                {{"reason", reasonName(finding.reason)}, {"text", finding.text}, {"pid", finding.pid}});
        std::fprintf(output.out, "%s\n",
                     nlohmann::json{{"device", device}, {"reasons", reasons}, {"fedBy", diagnosis.fedBy}}
                         .dump()
                         .c_str());
        return 0;
    }
    // With no findings, fedBy completes the sentence, telling what the log says instead.
    if (diagnosis.findings.empty()) {
        std::fprintf(output.out, "Nothing in the system log explains a black \"%s\": %s\n", device.c_str(),
                     diagnosis.fedBy.c_str());
        return 0;
    }
    std::fprintf(output.out, "Why \"%s\" shows black or is missing (most likely first):\n", device.c_str());
    // The diagnosis already orders its findings by relevance, so the printed numbers are ranks:
    // index 0 is shown as 1.
    for (std::size_t i = 0; i < diagnosis.findings.size(); ++i)
        std::fprintf(output.out, "  %zu. %s\n", i + 1, diagnosis.findings[i].text.c_str());
    return 0;
}

} // namespace ostrel::platform::control
