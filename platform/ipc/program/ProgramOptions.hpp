// The command line every program of the simulated machine shares, so that a
// person who learnt one knows them all:
// - `--help` gives the program's purpose in one line and an example;
// - `--version` prints the project's version;
// - a usage error goes to standard error with exit status 2, naming an
//   unknown command together with the commands there are;
// - the program's own options are accepted after a command too
//   (`status --root R`), and a command's `--help` lists them;
// - a range is stated in words ("--seconds must be between 0.001 and 3600").
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::program {

// The project's version, from the one place the build takes it from.
const char* projectVersion();

class ProgramOptions {
public:
    ProgramOptions(const std::string& name, const std::string& purpose, const std::string& example);
    ProgramOptions(const ProgramOptions&) = delete;
    ProgramOptions& operator=(const ProgramOptions&) = delete;

    CLI::App& app() { return app_; }

    // Parses the command line after every option and command was added.
    // Nothing when the program goes on; else the status to exit with, after
    // the help, the version or the usage error was printed.
    std::optional<int> parse(int argc, char** argv);

    // A mistake found after parsing, printed as parse's are: returns 2.
    int usageError(const std::string& message) const;

private:
    std::string describe(const CLI::ParseError& error);

    std::string name_;
    CLI::App app_;
};

// Validators whose refusal reads as a sentence about the option.
CLI::Validator between(double low, double high);
CLI::Validator atLeast(double low);
CLI::Validator moreThan(double low);

// What a program says when no platform service answers at `root`, with the
// commands that start one there.
std::string noServiceMessage(const std::filesystem::path& root);

// What a program says when it is in no machine: the setting that would name
// one, and how to start one.
std::string noMachineMessage();

// noMachineMessage when the process is in no machine (no OSTREL_PLATFORM_ROOT)
// and was given no test world; nothing otherwise.
// In the OstrelProgramService library, for the programs that reach a service.
std::optional<std::string> machineSettingMissing();

// noServiceMessage for the machine of the OSTREL_PLATFORM_ROOT setting when
// nothing serves it, or noMachineMessage without the setting (as
// machineSettingMissing); nothing while a service runs or in a test world.
std::optional<std::string> serviceMissingAtSetting();

} // namespace ostrel::program
