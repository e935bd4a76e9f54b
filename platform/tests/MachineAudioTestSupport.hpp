// The machine's audio server for tests that run a simulated machine: the
// built OstrelAudio.driver installed into a root's plug-in folder, and
// OstrelAudioServer started on that root as a child process (its own process
// group, killed with the test).
//
// A test target gets the paths this header needs with
// `ostrel_uses_machine_audio(<target>)` (platform/tests/MachineAudio.cmake),
// which also builds the server and the plug-in before the test. The platform
// service of the root must be running first; then:
//
//     ChildProcess service{{OSTREL_PLATFORM_SERVICE_PATH, "--root", root.folder.string()}};
//     ... wait for the service's ready line ...
//     MachineAudioServer audio(root);            // installs the plug-in, starts the server
//     ASSERT_TRUE(audio.waitUntilReady()) << audio.process().readAllErrors();
//     // "Ostrel Microphone" is now published to every process of the machine.
//
// `MachineAudioServer audio(root, MachineAudioServer::withoutPlugIn)` starts
// a server over an empty plug-in folder. Killing `audio.process()` (or the
// object going) takes the microphone away; the service logs
// `audio: device removed: "Ostrel Microphone" (...) of pid <pid>, whose
// connection ended` and tells subscribers of the topic "audio".
#pragma once

#include "ServiceTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#if !defined(OSTREL_AUDIO_SERVER_PATH) || !defined(OSTREL_AUDIO_BUNDLE_PATH)
#error "call ostrel_uses_machine_audio(<target>) for this test target"
#endif

namespace ostrel::platform::service::testing {

// Where a machine's audio server finds its plug-ins.
inline std::filesystem::path machinePlugInFolder(const MachineRoot& root) {
    return root.folder / "Library" / "Audio" / "Plug-Ins" / "HAL";
}

// Installs a plug-in bundle the way a user does: by copying it into the
// machine's plug-in folder.
inline void installAudioPlugIn(const MachineRoot& root,
                               const std::filesystem::path& bundle = OSTREL_AUDIO_BUNDLE_PATH) {
    const std::filesystem::path folder = machinePlugInFolder(root);
    std::filesystem::create_directories(folder);
    std::filesystem::copy(bundle, folder / bundle.filename(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
}

class MachineAudioServer {
public:
    enum PlugIn { withPlugIn, withoutPlugIn };

    explicit MachineAudioServer(const MachineRoot& root, PlugIn plugIn = withPlugIn,
                                std::vector<std::string> environment = {})
        : process_(serverArguments(root, plugIn), std::move(environment)) {}

    // The server's ready line ({"state":"ready","devices":[UIDs],...}), or
    // null when it ended or did not get ready within the bound.
    nlohmann::json waitUntilReady() {
        const std::string line = process_.readLine();
        const nlohmann::json ready = nlohmann::json::parse(line, nullptr, false);
        if (!ready.is_object() || ready.value("state", "") != "ready")
            return nlohmann::json();
        ready_ = ready;
        return ready;
    }
    const nlohmann::json& ready() const { return ready_; }
    ChildProcess& process() { return process_; }

private:
    // Installs the plug-in first, so it is in place when the server reads
    // its folder.
    static std::vector<std::string> serverArguments(const MachineRoot& root, PlugIn plugIn) {
        if (plugIn == withPlugIn)
            installAudioPlugIn(root);
        return {OSTREL_AUDIO_SERVER_PATH, "--root", root.folder.string()};
    }

    ChildProcess process_;
    nlohmann::json ready_;
};

} // namespace ostrel::platform::service::testing
