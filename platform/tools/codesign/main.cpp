// OstrelCodeSign: the machine's code-signing tool.
#include "CodeSignCommands.hpp"

#include <ProgramOptions.hpp>

using namespace ostrel::platform::signing;

// Declares the command line, parses it and runs the one chosen command, whose result becomes the
// exit code. The options are bound to the local structs by reference, so parsing writes straight
// into them. They must be declared before their options and stay alive until the command returns.
int main(int argc, char** argv) {
    ostrel::program::ProgramOptions options("OstrelCodeSign",
                                            "Makes signing certificates, signs code and verifies signatures.",
                                            "OstrelCodeSign verify --anchors /tmp/ostrel-machine-1/Trust "
                                            "build/debug/bin/OstrelRelay");
    CLI::App& app = options.app();
    // Exactly one subcommand must be given. The chain of tests at the end depends on this: once
    // three are ruled out, the fourth must be the one.
    app.require_subcommand(1);

    MakeAnchorOptions anchor;
    auto* makeAnchor =
        app.add_subcommand("make-anchor", "Make a self-signed anchor (root certificate and key)");
    makeAnchor->add_option("--certificate", anchor.certificate, "PEM certificate to write")->required();
    makeAnchor->add_option("--key", anchor.key, "PEM private key to write (mode 0600)")->required();
    // The default comes from the initializer in MakeAnchorOptions; capturing it here only shows it
    // in the help, so there is a single place to change it.
    makeAnchor->add_option("--name", anchor.name, "Common name of the anchor")->capture_default_str();
    makeAnchor->add_flag("--if-missing", anchor.ifMissing, "Keep a usable pair that is already there");

    MakeTeamOptions team;
    auto* makeTeam =
        app.add_subcommand("make-team", "Make a team's code-signing certificate issued by an anchor");
    makeTeam->add_option("--anchor-cert", team.anchorCertificate, "The anchor's certificate")->required();
    makeTeam->add_option("--anchor-key", team.anchorKey, "The anchor's private key")->required();
    makeTeam->add_option("--team", team.teamIdentifier, "Team identifier (ten upper-case letters or digits)")
        ->required();
    makeTeam->add_option("--certificate", team.certificate, "PEM certificate to write")->required();
    makeTeam->add_option("--key", team.key, "PEM private key to write (mode 0600)")->required();
    makeTeam->add_flag("--if-missing", team.ifMissing, "Keep a usable pair issued by this anchor");

    SignOptions sign;
    auto* signing = app.add_subcommand("sign", "Sign an executable or shared object in place");
    signing->add_option("--identifier", sign.identifier, "Signing identifier")->required();
    signing->add_option("--team-cert", sign.teamCertificate, "The team's certificate")->required();
    signing->add_option("--team-key", sign.teamKey, "The team's private key")->required();
    // Bound to a std::optional, which stays unset when the option is not given, so signCode can
    // tell "no bundle" from a path.
    signing->add_option("--bundle", sign.bundle,
                        "Bundle whose main executable FILE is (seals its info file and "
                        "entitlements)");
    signing->add_option("FILE", sign.file, "File to sign")->required();

    VerifyOptions verify;
    auto* verifying = app.add_subcommand("verify", "Verify a file's signature");
    // Left unset when absent; verifyCommand then picks the default folder itself, and nothing is
    // looked up here.
    verifying->add_option("--anchors", verify.anchors,
                          "Folder of trusted anchor certificates (default: $OSTREL_PLATFORM_ROOT/Trust)");
    verifying->add_option("--bundle", verify.bundle, "Bundle whose main executable FILE is");
    verifying->add_option("FILE", verify.file, "File to verify")->required();

    // A value here means the run is over before any command starts, and it is the exit code to
    // return. Until this call the structs hold only their defaults.
    if (const auto exitStatus = options.parse(argc, argv))
        return *exitStatus;
    // A CLI::App converts to true when it was named on the parsed command line, so the pointer is
    // dereferenced to ask that rather than whether it is null.
    if (*makeAnchor)
        return makeAnchorCommand(anchor);
    if (*makeTeam)
        return makeTeamCommand(team);
    if (*signing)
        return signCommand(sign);
    return verifyCommand(verify);
}
