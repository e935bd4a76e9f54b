#include "ProgramOptions.hpp"

#include <iostream>
#include <memory>
#include <sstream>

namespace ostrel::program {
namespace {

// Numbers as a person writes them: 0.001, 3600, 3072.
std::string plain(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

std::optional<double> number(const std::string& text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

CLI::Validator numberWhere(std::function<bool(double)> accepts, const std::string& words) {
    return CLI::Validator(
        [accepts = std::move(accepts), words](std::string& text) -> std::string {
            const auto value = number(text);
            if (value && accepts(*value))
                return {};
            return "must be " + words;
        },
        words);
}

// An option a command does not know is tried on the program around it, so
// that global options may follow the command.
void acceptOptionsAnywhere(CLI::App& app) {
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
        command->fallthrough();
        acceptOptionsAnywhere(*command);
    }
}

// A command's help also lists the options of the commands around it, which
// it accepts too (acceptOptionsAnywhere): `status --help` shows `--root`,
// after the command's own options and commands. The program's own help flag
// is left out, the command has its own.
class HelpWithOuterOptions : public CLI::Formatter {
public:
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        std::string text = CLI::Formatter::make_subcommands(app, mode);
        if (mode == CLI::AppFormatMode::Sub)
            return text;
        for (const CLI::App* outer = app->get_parent(); outer != nullptr; outer = outer->get_parent()) {
            const std::vector<const CLI::Option*> options =
                outer->get_options([outer](const CLI::Option* option) {
                    return option->nonpositional() && option != outer->get_help_ptr() &&
                           option != outer->get_help_all_ptr();
                });
            if (options.empty())
                continue;
            const std::string label = outer->get_parent() == nullptr
                                          ? "Global options"
                                          : "Options of \"" + outer->get_name() + "\"";
            text += make_group(label, false, options);
        }
        return text;
    }
};

std::string commandList(CLI::App& app) {
    std::string list;
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
        list += (list.empty() ? "" : ", ") + command->get_name();
    return list;
}

// The command chain the parse got to: the program, or its deepest command.
CLI::App& deepestCommand(CLI::App& app) {
    const auto chosen = app.get_subcommands();
    return chosen.empty() ? app : deepestCommand(*chosen.front());
}

} // namespace

const char* projectVersion() {
    return OSTREL_VERSION;
}

ProgramOptions::ProgramOptions(const std::string& name, const std::string& purpose,
                               const std::string& example)
    : name_(name), app_(purpose, name) {
    // Before any command is added: each command takes its formatter from here.
    app_.formatter(std::make_shared<HelpWithOuterOptions>());
    app_.footer("Example:\n  " + example);
    app_.set_version_flag("--version", name + " " + projectVersion(), "Print the version and exit");
}

std::optional<int> ProgramOptions::parse(int argc, char** argv) {
    acceptOptionsAnywhere(app_);
    try {
        app_.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::ParseError& error) {
        // Help and version: asked for, printed on standard output.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app_.exit(error, std::cout, std::cerr);
        return usageError(describe(error));
    }
}

int ProgramOptions::usageError(const std::string& message) const {
    std::cerr << name_ << ": " << message << "\nRun \"" << name_
              << " --help\" for the options and an example.\n";
    return 2;
}

std::string ProgramOptions::describe(const CLI::ParseError& error) {
    CLI::App& reached = deepestCommand(app_);
    if (!reached.get_subcommands([](CLI::App*) { return true; }).empty() &&
        reached.get_subcommands().empty()) {
        const std::string where = &reached == &app_ ? "" : " after \"" + reached.get_name() + "\"";
        for (const std::string& word : app_.remaining(true)) {
            if (!word.empty() && word.front() != '-')
                return "unknown command \"" + word + "\"" + where +
                       "; the commands are: " + commandList(reached);
        }
        if (error.get_name() == "RequiredError" &&
            std::string(error.what()).find("subcommand") != std::string::npos)
            return "a command is needed" + where + ": " + commandList(reached);
    }
    std::string text = error.what();
    // CLI11 puts the option's name before the validator's words with a colon.
    if (const auto at = text.find(": must be "); at != std::string::npos)
        text.erase(at, 1);
    return text;
}

CLI::Validator between(double low, double high) {
    return numberWhere([low, high](double value) { return value >= low && value <= high; },
                       "between " + plain(low) + " and " + plain(high));
}

CLI::Validator atLeast(double low) {
    return numberWhere([low](double value) { return value >= low; }, plain(low) + " or more");
}

CLI::Validator moreThan(double low) {
    return numberWhere([low](double value) { return value > low; }, "more than " + plain(low));
}

std::string noServiceMessage(const std::filesystem::path& root) {
    return "No platform service at " + root.string() +
           ": start one with scripts/run --keep-running, or OstrelPlatformService --root " + root.string();
}

std::string noMachineMessage() {
    return "OSTREL_PLATFORM_ROOT is not set, so no machine is here and no device with it: start one with "
           "scripts/run --keep-running and set OSTREL_PLATFORM_ROOT to the root it prints";
}

} // namespace ostrel::program
