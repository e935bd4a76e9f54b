// OstrelPlatformControl: shows and changes the state of a simulated machine.
#include "ControlCommands.hpp"

#include <OstrelPlatform/WorldChoice.hpp>
#include <ProgramOptions.hpp>

using namespace ostrel::platform;

// Declares the subcommands, parses, settles which machine is meant, then hands over to one control
// function whose return value becomes the exit status. Options are bound to local variables that
// parsing fills in, so they hold their final values only after options.parse.
int main(int argc, char** argv) {
    ostrel::program::ProgramOptions options("OstrelPlatformControl",
                                            "Shows and changes the state of a simulated machine.",
                                            "OstrelPlatformControl list --root /tmp/ostrel-machine-1");
    CLI::App& app = options.app();
    // Exactly one subcommand is required. The same rule on log and camera forces a choice among
    // their children, which is why the dispatch below tests show, stream and whyBlack but not
    // their parents.
    app.require_subcommand(1);
    std::string root;
    app.add_option("--root", root, "The machine's folder (default: the OSTREL_PLATFORM_ROOT setting)");

    auto* status = app.add_subcommand("status", "Whether the machine's platform service is running");
    auto* log = app.add_subcommand("log", "The machine's system log");
    log->require_subcommand(1);
    auto* show = log->add_subcommand("show", "Print the system log");
    auto* stream = log->add_subcommand("stream", "Print the service's log lines as they are written");
    auto* list = app.add_subcommand("list", "List installed system extensions and their state");
    bool listAsJson = false;
    list->add_flag("--json", listAsJson, "One JSON line, with each extension's process id");
    auto* approve = app.add_subcommand("approve", "Approve an extension waiting for the user");
    std::string identifier;
    approve->add_option("identifier", identifier, "The extension's bundle identifier")->required();
    auto* reset = app.add_subcommand("reset", "Remove every installed system extension and approval");
    auto* camera = app.add_subcommand("camera", "Cameras of the machine");
    camera->require_subcommand(1);
    auto* whyBlack = camera->add_subcommand(
        "why-black", "Why a camera shows only black frames or is missing, from the system log");
    std::string device = "Ostrel Camera";
    // The default is captured for the help text, so device must already hold its value when this
    // runs.
    whyBlack->add_option("--device", device, "The camera's name")->capture_default_str();
    bool whyAsJson = false;
    whyBlack->add_flag("--json", whyAsJson, "One JSON line: each reason's name, text and pid");
    // A value here means the run is over, and it is the status to exit with; otherwise parsing
    // succeeded and the command goes on.
    if (const auto exitStatus = options.parse(argc, argv))
        return *exitStatus;

    // An explicit --root wins; the setting is consulted only when root is still empty.
    if (root.empty()) {
        if (auto fromSetting = ostrel::platform::machineRootFolder())
            root = fromSetting->string();
    }
    if (root.empty())
        return options.usageError("no machine root: pass --root or set OSTREL_PLATFORM_ROOT");
    // A relative folder is resolved against the working directory: "m1" given in /tmp becomes
    // /tmp/m1, so messages name the full path. Nothing here checks that the folder exists.
    const service::MachineRoot machine{std::filesystem::absolute(root)};
    const control::Output output;
    // A subcommand converts to true when it was on the command line, so at most one branch is
    // taken.
    if (*status)
        return control::showStatus(machine, output);
    if (*show)
        return control::showLog(machine, output);
    if (*stream)
        return control::streamLog(machine, output);
    if (*list)
        return control::listExtensions(machine, listAsJson, output);
    if (*approve)
        return control::approveExtension(machine, identifier, output);
    if (*reset)
        return control::resetExtensions(machine, output);
    if (*whyBlack)
        return control::explainBlackCamera(machine, device, whyAsJson, output);
    // Reached only if no branch matched, which the required subcommands rule out after a
    // successful parse.
    return 2;
}
