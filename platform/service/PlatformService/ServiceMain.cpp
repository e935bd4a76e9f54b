// OstrelPlatformService: serves one simulated machine until SIGTERM or SIGINT.
#include "PlatformService.hpp"

#include <OstrelPlatform/WorldChoice.hpp>
#include <ProgramOptions.hpp>

#include <asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace ostrel::platform::service;

namespace {

// Each event is one line of JSON, flushed at once because stdout to a pipe is block-buffered and a
// waiting parent would otherwise not see "ready" until much later.
void printEvent(const nlohmann::json& event) {
    std::printf("%s\n", event.dump().c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    ostrel::program::ProgramOptions programOptions(
        "OstrelPlatformService",
        "Serves one simulated machine: its processes, code identities and system extensions.",
        "OstrelPlatformService --root /tmp/ostrel-machine-1 --trust build/debug/Signing/anchor.pem");
    CLI::App& app = programOptions.app();
    std::string root;
    std::string anchor;
    app.add_option("--root", root, "The machine's folder (default: the OSTREL_PLATFORM_ROOT setting)");
    app.add_option("--trust", anchor,
                   "An anchor certificate (PEM) the machine trusts, copied into <root>/Trust/");
    // A value here means that the command line already settled the run, so the program ends with
    // that status.
    if (const auto exitStatus = programOptions.parse(argc, argv))
        return *exitStatus;

    // The option wins; the setting is consulted only when --root is absent or empty.
    if (root.empty()) {
        if (auto fromSetting = ostrel::platform::machineRootFolder())
            root = fromSetting->string();
    }
    if (root.empty())
        return programOptions.usageError("no machine root: pass --root or set OSTREL_PLATFORM_ROOT");
    ServiceOptions options;
    options.root.folder = std::filesystem::absolute(root);
    if (!anchor.empty())
        options.trustAnchor = std::filesystem::absolute(anchor);
    // Processes the service starts belong to the same machine.
    joinMachine(options.root);

    PlatformService service(options);
    // A root that cannot be had ends the program with 1, before the signal thread exists, so there
    // is nothing to join.
    try {
        service.start();
    } catch (const RootUnavailable& unavailable) {
        std::fprintf(stderr, "OstrelPlatformService: %s\n", unavailable.what());
        return 1;
    }
    // Signals get their own context and thread because run() occupies the main one. The handler
    // therefore runs on signalThread, and its stop() is what makes run() return.
    asio::io_context signals;
    asio::signal_set endings(signals, SIGTERM, SIGINT);
    endings.async_wait([&](const std::error_code& error, int signal) {
        if (!error)
            service.log().write("service",
                                std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        service.stop();
    });
    std::thread signalThread([&] { signals.run(); });

    printEvent({{"event", "ready"},
                {"root", options.root.folder.string()},
                {"socket", options.root.socket().string()},
                {"pid", ::getpid()}});
    service.run();
    // If run() returned without a signal, the wait is still pending and signals.run() would block
    // for ever; stopping the context first lets join() return.
    signals.stop();
    signalThread.join();
    printEvent({{"event", "stopped"}, {"root", options.root.folder.string()}});
    return 0;
}
